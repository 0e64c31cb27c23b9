#pragma once

#include <QString>
#include <opencv2/core/mat.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The seams between the media code and the machine's devices. The program uses OpenCV's
// capture and PortAudio behind them; tests put a synthetic camera (and, where a layer must
// fail on purpose, a scripted audio layer) in their place.
namespace media {

// The first entry of each device list: the choice of no device, under which a call goes on
// without it. Stored in the settings as the selection like any other entry.
inline constexpr QLatin1StringView NO_CAMERA{"No Camera"};
inline constexpr QLatin1StringView NO_MICROPHONE{"No Microphone"};
inline constexpr QLatin1StringView NO_SPEAKER{"No Speaker"};

// A failure of a device layer, with the library's own text.
class DeviceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One opened (or failed-to-open) capture device. Used by one thread at a time.
class Camera {
public:
    virtual ~Camera() = default;
    virtual bool is_opened() const = 0;
    // An OpenCV capture property (cv::CAP_PROP_*); the device may ignore it.
    virtual void set(int property, double value) = 0;
    // Reads the next picture (8-bit BGR); false when none came.
    virtual bool read(cv::Mat& frame) = 0;
    virtual void release() = 0;
};

class CameraBackend {
public:
    virtual ~CameraBackend() = default;
    // Opens capture index `index`; the result may be not opened. Throws DeviceError when
    // the camera layer itself fails.
    virtual std::unique_ptr<Camera> open(int index) = 0;
};

struct AudioDeviceInfo {
    QString name; // as the audio layer reports it, untrimmed
    int max_input_channels = 0;
    int max_output_channels = 0;
};

// The device list failed part-way: `found` holds the devices read before the failure, so
// that they can still be listed.
class DeviceListError : public DeviceError {
public:
    DeviceListError(const std::string& what, std::vector<AudioDeviceInfo> found_)
        : DeviceError(what), found(std::move(found_)) {}
    std::vector<AudioDeviceInfo> found;
};

// A started input stream: mono 32-bit float.
class AudioInputStream {
public:
    virtual ~AudioInputStream() = default;
    virtual bool is_active() const = 0;
    // Blocks until `frames` samples are there and copies them; an input overflow is not
    // an error. Throws DeviceError.
    virtual void read(float* samples, unsigned long frames) = 0;
    // Frames that a read would return without waiting.
    virtual long read_available() const = 0;
    // Stops and closes the stream; never throws. Called by the thread that opened it.
    virtual void close() noexcept = 0;
};

// Called on the audio layer's real-time thread: fill `out` with `frames` mono samples.
// `status_flags` carries the layer's underflow/overflow indications (0 when none).
using OutputCallback =
    std::function<void(float* out, unsigned long frames, unsigned long status_flags)>;

// A started callback-driven output stream: mono 32-bit float.
class AudioOutputStream {
public:
    virtual ~AudioOutputStream() = default;
    // Stops and closes the stream (the callback is not called again); never throws.
    virtual void close() noexcept = 0;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // The device list in the layer's index order. Throws DeviceError when the layer fails,
    // DeviceListError when it fails after some devices were read.
    virtual std::vector<AudioDeviceInfo> devices() = 0;
    // The layer's default devices; nullopt when it names none. Throw DeviceError.
    virtual std::optional<int> default_input_device() = 0;
    virtual std::optional<int> default_output_device() = 0;
    // Opens and starts a mono float32 input stream. Throws DeviceError.
    virtual std::unique_ptr<AudioInputStream> open_input(int device, double sample_rate,
                                                         unsigned long frames_per_buffer) = 0;
    // Opens and starts a mono float32 output stream driven by `callback`. Throws DeviceError.
    virtual std::unique_ptr<AudioOutputStream> open_output(int device, double sample_rate,
                                                           unsigned long frames_per_buffer,
                                                           OutputCallback callback) = 0;
    // Records `frames` mono float32 samples and returns when done. Throws DeviceError.
    virtual std::vector<float> record(int device, double sample_rate, unsigned long frames) = 0;
    // Plays mono float32 samples and returns when they have been played. Throws DeviceError.
    virtual void play(int device, double sample_rate, const std::vector<float>& samples) = 0;
};

// The device layers one window works with.
struct MediaDevices {
    std::shared_ptr<CameraBackend> cameras;
    std::shared_ptr<AudioBackend> audio;
};

// OpenCV capture and PortAudio, each made once per process (quietly: no library chatter on
// standard error).
MediaDevices system_devices();

} // namespace media
