/*
 * Keeps the lists of cameras, microphones and speakers with one chosen entry per kind, and tries
 * out the chosen device on request. Construction fills the lists from the camera and audio layers
 * and adds mock entries when a layer fails. Selections are held as names, not device numbers: a
 * name is turned back into a number only when a device is needed, from a fresh audio device list
 * or from the camera entry itself. The tests turn device failures into a false result and a text.
 */
#include "media/hardware_manager.h"

#include "base/diag.h"
#include "base/errors.h"
#include "base/gui_thread.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace {

using media::NO_CAMERA;
using media::NO_MICROPHONE;
using media::NO_SPEAKER;

// The list must not be empty; callers start it with the no-device entry. Entry 1 is then the first
// one detected: {No Camera, Camera 0} selects Camera 0.
void select_default(const QStringList& list, QString& selected) {
    selected = list.size() > 1 ? list[1] : list[0];
}

bool select_listed(const QStringList& list, const QString& name, QString& selected) {
    if (!list.contains(name)) {
        return false;
    }
    selected = name;
    return true;
}

// Lists each device with channels in the wanted direction once, by trimmed name, in the
// layer's order; a failing layer adds the two mock entries after whatever was listed,
// including the devices it read before it failed.
QStringList audio_entries(media::AudioBackend* audio, const QString& sentinel, bool input,
                          const QString& mock_prefix) {
    QStringList list{sentinel};
    const auto add = [&](const std::vector<media::AudioDeviceInfo>& devices) {
        for (const media::AudioDeviceInfo& d : devices) {
            const int channels = input ? d.max_input_channels : d.max_output_channels;
            const QString name = d.name.trimmed();
            // Two devices called "USB Mic" give one entry, and match_device later resolves it to
            // the first of them that has channels in this direction.
            if (channels > 0 && !list.contains(name)) {
                list.append(name);
            }
        }
    };
    const auto add_mocks = [&] {
        list.append(mock_prefix + QStringLiteral(" 1"));
        list.append(mock_prefix + QStringLiteral(" 2"));
    };
    try {
        if (!audio) {
            throw media::DeviceError("no audio layer");
        }
        add(audio->devices());
    } catch (const media::DeviceListError& e) {
        // The partial list goes through the same filter as a full one. The general handler below
        // would lose it, so this one comes first.
        add(e.found);
        add_mocks();
    } catch (...) {
        add_mocks();
    }
    return list;
}

// The entry was listed under the device's trimmed name, so only that name, whole, names
// it: a name the layer reports with blanks around it still finds its device, and "USB Mic"
// is not taken for "USB Mic 2".
std::optional<int> match_device(media::AudioBackend* audio, const QString& entry, bool input) {
    if (!audio) {
        throw media::DeviceError("no audio layer");
    }
    const std::vector<media::AudioDeviceInfo> list = audio->devices();
    // The position in the unfiltered list is the device number, so devices without channels are
    // skipped but still counted: if device 0 is output only and device 1 is the microphone, an
    // input match returns 1.
    for (size_t i = 0; i < list.size(); ++i) {
        const int channels = input ? list[i].max_input_channels : list[i].max_output_channels;
        if (channels > 0 && list[i].name.trimmed() == entry) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

// Releases whatever the camera test opened, on every way out of it.
struct CameraGuard {
    std::unique_ptr<media::Camera> camera;
    ~CameraGuard() {
        if (camera) {
            try {
                camera->release();
            } catch (...) {
            }
        }
    }
};

} // namespace

HardwareManager::HardwareManager(media::MediaDevices devices) : devices_(std::move(devices)) {
    threads::assert_gui_thread();
    detect_cameras();
    detect_microphones();
    detect_speakers();
}

void HardwareManager::detect_cameras() {
    threads::assert_gui_thread();
    cameras = QStringList{NO_CAMERA};
    try {
        if (!devices_.cameras) {
            throw media::DeviceError("no camera layer");
        }
        for (int i = 0; i < 3; ++i) {
            // The guard lives for one turn, so a camera is released before the next index is
            // tried. The entry keeps the capture index: with 0 and 2 present, the list holds
            // Camera 0 and Camera 2.
            CameraGuard probe{devices_.cameras->open(i)};
            if (probe.camera && probe.camera->is_opened()) {
                cameras.append(QStringLiteral("Camera %1").arg(i));
            }
        }
    } catch (...) {
        // Cameras found before the failure stay in the list: if index 1 throws after Camera 0 was
        // listed, the mock entries follow it and Camera 0 becomes the selection.
        cameras.append(QStringLiteral("Mock Camera 1"));
        cameras.append(QStringLiteral("Mock Camera 2"));
    }
    // Detecting again replaces an earlier choice with the default.
    select_default(cameras, selected_camera);
}

void HardwareManager::detect_microphones() {
    threads::assert_gui_thread();
    mics =
        audio_entries(devices_.audio.get(), NO_MICROPHONE, true, QStringLiteral("Mock Microphone"));
    select_default(mics, selected_mic);
}

void HardwareManager::detect_speakers() {
    threads::assert_gui_thread();
    speakers =
        audio_entries(devices_.audio.get(), NO_SPEAKER, false, QStringLiteral("Mock Speaker"));
    select_default(speakers, selected_speaker);
}

bool HardwareManager::select_camera(const QString& name) {
    threads::assert_gui_thread();
    return select_listed(cameras, name, selected_camera);
}

bool HardwareManager::select_mic(const QString& name) {
    threads::assert_gui_thread();
    return select_listed(mics, name, selected_mic);
}

bool HardwareManager::select_speaker(const QString& name) {
    threads::assert_gui_thread();
    return select_listed(speakers, name, selected_speaker);
}

bool HardwareManager::initialize_devices() {
    threads::assert_gui_thread();
    // Opens nothing: the selections are logged and the result is true whatever they are.
    diag::line(QStringLiteral("HW: Camera: ") + selected_camera + QStringLiteral(", Mic: ") +
               selected_mic + QStringLiteral(", Speaker: ") + selected_speaker);
    return true;
}

std::optional<int> HardwareManager::match_input_device(const QString& entry) const {
    return match_device(devices_.audio.get(), entry, true);
}

std::optional<int> HardwareManager::match_output_device(const QString& entry) const {
    return match_device(devices_.audio.get(), entry, false);
}

std::optional<int> HardwareManager::camera_index(const QString& entry) {
    if (!entry.contains(QStringLiteral("Camera "))) {
        return std::nullopt;
    }
    // Only the last word counts, so "Camera 2" gives 2 and "Mock Camera 1" gives 1. ok tells a
    // real 0 from the 0 that toInt returns on failure.
    const QStringList words = entry.split(u' ', Qt::SkipEmptyParts);
    bool ok = false;
    const int index = words.isEmpty() ? 0 : words.last().toInt(&ok);
    if (!ok) {
        throw std::invalid_argument("camera entry does not end in a number");
    }
    return index;
}

std::pair<bool, QString> HardwareManager::test_camera() {
    threads::assert_gui_thread();
    if (selected_camera == NO_CAMERA) {
        return {false, QStringLiteral("No camera selected")};
    }
    try {
        const std::optional<int> index = camera_index(selected_camera);
        if (index) {
            if (!devices_.cameras) {
                throw media::DeviceError("no camera layer");
            }
            CameraGuard device{devices_.cameras->open(*index)};
            if (device.camera && device.camera->is_opened()) {
                cv::Mat frame;
                const bool got = device.camera->read(frame) && !frame.empty();
                // Released by hand so that an error in the release reaches the handler below and
                // fails the test; the guard would swallow it. The reset then leaves the guard
                // nothing to release.
                device.camera->release();
                device.camera.reset();
                return got ? std::pair{true, QStringLiteral("Camera test successful")}
                           : std::pair{false, QStringLiteral("Failed to capture")};
            }
        }
        // Reached when the entry carries no index or the camera did not open.
        return {false, QStringLiteral("Mock camera")};
    } catch (...) {
        return {false, QStringLiteral("Camera test error")};
    }
}

std::pair<bool, QString> HardwareManager::test_microphone() {
    threads::assert_gui_thread();
    if (selected_mic == NO_MICROPHONE) {
        return {false, QStringLiteral("No microphone selected")};
    }
    try {
        std::optional<int> device = match_input_device(selected_mic);
        // An entry that matches no device, such as a mock one, is tested on the layer's default
        // input. The audio pointer is not null here, because match_input_device throws without a
        // layer.
        if (!device) {
            device = devices_.audio->default_input_device();
        }
        if (!device) {
            throw media::DeviceError("No default input device");
        }
        // Records half a second, 22050 samples at 44100 per second, and the GUI thread waits for
        // it.
        const std::vector<float> samples = devices_.audio->record(*device, 44100.0, 22050);
        if (samples.empty()) {
            return {false, QStringLiteral("Recording failed")};
        }
        // Averages absolute values so that the two halves of a wave do not cancel: 0.002 and
        // -0.002 give 0.002, above the limit. Silence still returns true; only the text differs.
        double sum = 0.0;
        for (const float s : samples) {
            sum += std::fabs(s);
        }
        const double level = sum / static_cast<double>(samples.size());
        return {true, level > 0.001 ? QStringLiteral("Microphone working!")
                                    : QStringLiteral("Microphone silent")};
    } catch (const std::exception& e) {
        return {false, QStringLiteral("Microphone error: ") + errors::text_of(e)};
    } catch (...) {
        return {false, QStringLiteral("Microphone error: unknown error")};
    }
}

std::pair<bool, QString> HardwareManager::test_speaker() {
    threads::assert_gui_thread();
    if (selected_speaker == NO_SPEAKER) {
        return {false, QStringLiteral("No speaker selected")};
    }
    try {
        std::optional<int> device = match_output_device(selected_speaker);
        if (!device) {
            device = devices_.audio->default_output_device();
        }
        if (!device) {
            throw media::DeviceError("No default output device");
        }
        // 0.3 s of 440 Hz; the times run from 0 to 0.3 s with both ends included.
        constexpr int n = 13230;
        std::vector<float> tone(n);
        for (int k = 0; k < n; ++k) {
            // 13230 samples are 0.3 s at 44100 per second. 0.3 * k is computed first, as a double,
            // so the division keeps its fraction; k = 13229 gives 0.3.
            const double t = 0.3 * k / (n - 1);
            tone[static_cast<size_t>(k)] =
                static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
        }
        devices_.audio->play(*device, 44100.0, tone);
        return {true, QStringLiteral("Beep played!")};
    } catch (const std::exception& e) {
        return {false, QStringLiteral("Speaker error: ") + errors::text_of(e)};
    } catch (...) {
        return {false, QStringLiteral("Speaker error: unknown error")};
    }
}
