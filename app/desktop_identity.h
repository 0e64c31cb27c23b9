#pragma once

// The program's desktop id: the name of its .desktop file, its icons and its AppStream
// metadata, and the app id a Wayland compositor matches the window against.
inline constexpr char DESKTOP_APP_ID[] = QUORVANE_APP_ID;
// The window's icon in the data folder.
inline constexpr char WINDOW_ICON_FILE[] = "quorvane.png";

// Gives the application its desktop file name and its window icon, which every window and
// the splash then show: WINDOW_ICON_FILE of the data folder, else the icon theme's. Call once
// the QApplication exists.
void use_desktop_identity();
