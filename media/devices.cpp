#include "media/devices.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>
#include <portaudio.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace media {
namespace {

// ---- Cameras ------------------------------------------------------------------------------

class OpenCvCamera : public Camera {
public:
    explicit OpenCvCamera(int index) {
        try {
            capture_.open(index, cv::CAP_ANY);
        } catch (const cv::Exception& e) {
            throw DeviceError(e.what());
        }
    }

    bool is_opened() const override { return capture_.isOpened(); }

    void set(int property, double value) override {
        try {
            capture_.set(property, value);
        } catch (const cv::Exception& e) {
            throw DeviceError(e.what());
        }
    }

    bool read(cv::Mat& frame) override {
        try {
            return capture_.read(frame) && !frame.empty();
        } catch (const cv::Exception& e) {
            throw DeviceError(e.what());
        }
    }

    void release() override {
        try {
            capture_.release();
        } catch (const cv::Exception& e) {
            throw DeviceError(e.what());
        }
    }

private:
    // Releases the device when the camera object goes, whoever forgot to.
    cv::VideoCapture capture_;
};

class OpenCvCameraBackend : public CameraBackend {
public:
    OpenCvCameraBackend() {
        // OpenCV reads the back-end priorities once, at its first video call, so this must
        // come first. GPHOTO2 (still cameras over libgphoto2) is always tried last and costs
        // ~110 ms per index when nothing answers; any positive priority keeps it in the
        // CAP_ANY round, only 0 takes it out. Webcams are V4L2/GStreamer devices, so it goes.
        // A value the user set wins.
        // NOLINTNEXTLINE(concurrency-mt-unsafe): once, in system_devices() on the GUI thread
        ::setenv("OPENCV_VIDEOIO_PRIORITY_GPHOTO2", "0", 0);
        // Back-ends may warn about every index that does not answer; a machine without a
        // camera is normal here, and errors still show.
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    }

    std::unique_ptr<Camera> open(int index) override {
        return std::make_unique<OpenCvCamera>(index);
    }
};

// ---- PortAudio ----------------------------------------------------------------------------

extern "C" void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
extern "C" void quiet_jack(const char*) {}

// ALSA and JACK print dozens of lines on every Pa_Initialize on a desktop without JACK (and
// without any sound server): probe failures that mean nothing to a user.
void silence_audio_libraries() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): once, in system_devices() on the GUI thread
    ::setenv("JACK_NO_START_SERVER", "1", 0);
    snd_lib_error_set_handler(quiet_alsa);
    using JackPrinter = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
        // libjack is loaded only as PortAudio's dependency; absent, there is nothing to quiet.
        if (void* f = ::dlsym(RTLD_DEFAULT, name)) {
            reinterpret_cast<JackPrinter>(f)(quiet_jack);
        }
    }
}

[[noreturn]] void fail(PaError err) {
    throw DeviceError(Pa_GetErrorText(err));
}

void check(PaError err) {
    if (err < 0) {
        fail(err);
    }
}

// Pa_Initialize for the life of the process (and of the last stream). PortAudio is not
// thread-safe, and the GUI thread, the sender and the playback thread all use it, so every
// call that changes or queries its state holds `mutex`. Reads from an input stream do not:
// they block, and each stream belongs to one thread.
class PortAudioLibrary {
public:
    PortAudioLibrary() {
        silence_audio_libraries();
        init_error_ = Pa_Initialize();
    }
    ~PortAudioLibrary() {
        if (init_error_ == paNoError) {
            Pa_Terminate();
        }
    }
    PortAudioLibrary(const PortAudioLibrary&) = delete;
    PortAudioLibrary& operator=(const PortAudioLibrary&) = delete;

    // Locks the library; throws DeviceError when it never started.
    std::unique_lock<std::mutex> lock() {
        std::unique_lock l(mutex_);
        check(init_error_);
        return l;
    }
    // For closing a stream, which proves the library started.
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    PaError init_error_ = paNotInitialized;
};

using Library = std::shared_ptr<PortAudioLibrary>;

// Caller holds the library lock.
PaStreamParameters mono_float(int device, bool input) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info) {
        fail(paInvalidDevice);
    }
    PaStreamParameters p{};
    p.device = device;
    p.channelCount = 1;
    p.sampleFormat = paFloat32;
    // The high latencies: a call over Tor hides a few tens of ms more, an underrun is heard.
    p.suggestedLatency = input ? info->defaultHighInputLatency : info->defaultHighOutputLatency;
    return p;
}

// An open PortAudio stream: stopped (aborted) and closed when it goes.
class StreamHandle {
public:
    explicit StreamHandle(Library lib) : lib_(std::move(lib)) {}
    ~StreamHandle() { close(); }
    StreamHandle(const StreamHandle&) = delete;
    StreamHandle& operator=(const StreamHandle&) = delete;

    PaStream** out() { return &stream_; }
    PaStream* get() const { return stream_; }

    void close() noexcept {
        if (!stream_) {
            return;
        }
        std::lock_guard l(lib_->mutex());
        Pa_AbortStream(stream_);
        Pa_CloseStream(stream_);
        stream_ = nullptr;
    }

private:
    Library lib_;
    PaStream* stream_ = nullptr;
};

class PortAudioInput : public AudioInputStream {
public:
    PortAudioInput(const Library& lib, int device, double rate, unsigned long frames_per_buffer)
        : stream_(lib) {
        auto l = lib->lock();
        const PaStreamParameters in = mono_float(device, true);
        check(Pa_OpenStream(stream_.out(), &in, nullptr, rate, frames_per_buffer, paClipOff,
                            nullptr, nullptr));
        check(Pa_StartStream(stream_.get()));
    }

    bool is_active() const override {
        return stream_.get() && Pa_IsStreamActive(stream_.get()) == 1;
    }

    void read(float* samples, unsigned long frames) override {
        if (!stream_.get()) {
            fail(paBadStreamPtr);
        }
        const PaError err = Pa_ReadStream(stream_.get(), samples, frames);
        if (err != paNoError && err != paInputOverflowed) {
            fail(err);
        }
    }

    long read_available() const override {
        if (!stream_.get()) {
            return 0;
        }
        const long n = Pa_GetStreamReadAvailable(stream_.get());
        return n < 0 ? 0 : n;
    }

    void close() noexcept override { stream_.close(); }

private:
    StreamHandle stream_;
};

class PortAudioOutput : public AudioOutputStream {
public:
    PortAudioOutput(const Library& lib, int device, double rate, unsigned long frames_per_buffer,
                    OutputCallback callback)
        : callback_(std::move(callback)), stream_(lib) {
        auto l = lib->lock();
        const PaStreamParameters out = mono_float(device, false);
        check(Pa_OpenStream(stream_.out(), nullptr, &out, rate, frames_per_buffer, paClipOff,
                            &PortAudioOutput::trampoline, this));
        check(Pa_StartStream(stream_.get()));
    }
    ~PortAudioOutput() override { close(); }

    void close() noexcept override { stream_.close(); }

private:
    // Runs on PortAudio's real-time thread; an exception must not cross into C.
    static int trampoline(const void*, void* output, unsigned long frames,
                          const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags flags,
                          void* self) {
        auto* out = static_cast<float*>(output);
        try {
            static_cast<PortAudioOutput*>(self)->callback_(out, frames, flags);
        } catch (...) {
            std::fill(out, out + frames, 0.0f);
        }
        return paContinue;
    }

    OutputCallback callback_;
    StreamHandle stream_; // after callback_: closed before the callback goes
};

class PortAudioBackend : public AudioBackend {
public:
    PortAudioBackend() : lib_(std::make_shared<PortAudioLibrary>()) {}

    std::vector<AudioDeviceInfo> devices() override {
        auto l = lib_->lock();
        const PaDeviceIndex n = Pa_GetDeviceCount();
        check(n);
        std::vector<AudioDeviceInfo> out;
        out.reserve(static_cast<size_t>(n));
        for (PaDeviceIndex i = 0; i < n; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (!info) {
                throw DeviceListError(Pa_GetErrorText(paInternalError), std::move(out));
            }
            out.push_back(
                {QString::fromUtf8(info->name), info->maxInputChannels, info->maxOutputChannels});
        }
        return out;
    }

    std::optional<int> default_input_device() override {
        auto l = lib_->lock();
        return device_or_none(Pa_GetDefaultInputDevice());
    }

    std::optional<int> default_output_device() override {
        auto l = lib_->lock();
        return device_or_none(Pa_GetDefaultOutputDevice());
    }

    std::unique_ptr<AudioInputStream> open_input(int device, double sample_rate,
                                                 unsigned long frames_per_buffer) override {
        return std::make_unique<PortAudioInput>(lib_, device, sample_rate, frames_per_buffer);
    }

    std::unique_ptr<AudioOutputStream> open_output(int device, double sample_rate,
                                                   unsigned long frames_per_buffer,
                                                   OutputCallback callback) override {
        return std::make_unique<PortAudioOutput>(lib_, device, sample_rate, frames_per_buffer,
                                                 std::move(callback));
    }

    std::vector<float> record(int device, double sample_rate, unsigned long frames) override {
        PortAudioInput in(lib_, device, sample_rate, paFramesPerBufferUnspecified);
        std::vector<float> samples(frames);
        in.read(samples.data(), frames);
        in.close();
        return samples;
    }

    void play(int device, double sample_rate, const std::vector<float>& samples) override {
        StreamHandle stream(lib_);
        {
            auto l = lib_->lock();
            const PaStreamParameters out = mono_float(device, false);
            check(Pa_OpenStream(stream.out(), nullptr, &out, sample_rate,
                                paFramesPerBufferUnspecified, paClipOff, nullptr, nullptr));
            check(Pa_StartStream(stream.get()));
        }
        const PaError err = Pa_WriteStream(stream.get(), samples.data(),
                                           static_cast<unsigned long>(samples.size()));
        if (err != paNoError && err != paOutputUnderflowed) {
            fail(err);
        }
        auto l = lib_->lock();
        // Returns once the buffered samples have been played.
        check(Pa_StopStream(stream.get()));
    }

private:
    static std::optional<int> device_or_none(PaDeviceIndex i) {
        if (i == paNoDevice) {
            return std::nullopt;
        }
        return i;
    }

    Library lib_;
};

} // namespace

MediaDevices system_devices() {
    // Made on first use, which is the main window's device scan on the GUI thread.
    static const MediaDevices devices{std::make_shared<OpenCvCameraBackend>(),
                                      std::make_shared<PortAudioBackend>()};
    return devices;
}

} // namespace media
