#pragma once

#include "media/devices.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

// The inventory of cameras, microphones and speakers, listed once at construction, with
// one selected entry per kind and the three device tests. GUI thread only.
class HardwareManager {
public:
    explicit HardwareManager(media::MediaDevices devices = media::system_devices());

    QStringList cameras;
    QStringList mics;
    QStringList speakers;
    QString selected_camera;
    QString selected_mic;
    QString selected_speaker;

    void detect_cameras();
    void detect_microphones();
    void detect_speakers();

    bool select_camera(const QString& name);
    bool select_mic(const QString& name);
    bool select_speaker(const QString& name);

    bool initialize_devices();

    std::pair<bool, QString> test_camera();
    std::pair<bool, QString> test_microphone();
    std::pair<bool, QString> test_speaker();

    // The device name match: the first device whose trimmed name equals `entry` and that
    // has input (or output) channels. Throws media::DeviceError when the layer fails.
    std::optional<int> match_input_device(const QString& entry) const;
    std::optional<int> match_output_device(const QString& entry) const;
    // The camera index rule: the last blank-separated word of an entry holding "Camera ".
    // nullopt when the entry does not hold "Camera "; throws std::invalid_argument when the
    // last word is not a number.
    static std::optional<int> camera_index(const QString& entry);

    const media::MediaDevices& devices() const { return devices_; }

private:
    media::MediaDevices devices_;
};
