#pragma once

#include <QString>

// Every key the window stores in its settings file. Stored files of earlier runs are read
// with these, so a key never changes.
inline constexpr QLatin1StringView KEY_GEOMETRY{"geometry"};
inline constexpr QLatin1StringView KEY_DARK_MODE{"dark_mode"};
inline constexpr QLatin1StringView KEY_LOCAL_NICKNAME{"local_nickname"};
inline constexpr QLatin1StringView KEY_DOWNLOAD_DIRECTORY{"download_directory"};
inline constexpr QLatin1StringView KEY_SELECTED_CAMERA{"selected_camera"};
inline constexpr QLatin1StringView KEY_SELECTED_MIC{"selected_mic"};
inline constexpr QLatin1StringView KEY_SELECTED_SPEAKER{"selected_speaker"};
