#pragma once

// Stand-ins for the device layers: a synthetic camera (this machine has none) and a scripted
// audio layer for the cases a real PortAudio cannot be made to show (a failing layer, one
// device under three host interfaces, a microphone that hears only zeros).

#include "media/devices.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace testing_support {

// Cameras at the given indices open; each read gives an 8-bit BGR picture with a bright square
// that moves a step per frame and the frame's number written in its top rows (see
// fake_frame_number), so a receiver can tell pictures apart and in order.
class FakeCameraBackend : public media::CameraBackend {
public:
    struct Options {
        std::set<int> openable;
        // These open but every read fails, as a camera another program holds may.
        std::set<int> unreadable;
        // open(throw_at) throws DeviceError, as a camera layer that fails would.
        std::optional<int> throw_at;
        cv::Size size{480, 360};
        // When > 0, reads are paced like a real camera delivering this many frames a second.
        double fps = 0;
    };

    FakeCameraBackend() = default;
    explicit FakeCameraBackend(Options options) : options_(std::move(options)) {}

    std::unique_ptr<media::Camera> open(int index) override {
        std::lock_guard l(state_->mutex);
        state_->open_calls.push_back(index);
        if (options_.throw_at == index) {
            throw media::DeviceError("fake camera layer failed");
        }
        const bool opened = options_.openable.count(index) > 0;
        if (opened) {
            ++state_->live;
        }
        const bool readable = options_.unreadable.count(index) == 0;
        return std::make_unique<Cam>(state_, opened, readable, options_.size, options_.fps);
    }

    // The indices open() was asked for, in order.
    std::vector<int> open_calls() const {
        std::lock_guard l(state_->mutex);
        return state_->open_calls;
    }
    // Cameras that opened and were not released yet.
    int live_cameras() const {
        std::lock_guard l(state_->mutex);
        return state_->live;
    }
    // Every set() call on any camera: (property, value).
    std::vector<std::pair<int, double>> set_calls() const {
        std::lock_guard l(state_->mutex);
        return state_->set_calls;
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<int> open_calls;
        std::vector<std::pair<int, double>> set_calls;
        int live = 0;
    };

    class Cam : public media::Camera {
    public:
        Cam(std::shared_ptr<State> state, bool opened, bool readable, cv::Size size, double fps)
            : state_(std::move(state)), opened_(opened), readable_(readable), size_(size),
              fps_(fps) {}
        ~Cam() override { release(); }

        bool is_opened() const override { return opened_; }
        void set(int property, double value) override {
            std::lock_guard l(state_->mutex);
            state_->set_calls.emplace_back(property, value);
        }
        bool read(cv::Mat& frame) override {
            if (!opened_ || !readable_) {
                return false;
            }
            if (fps_ > 0) {
                const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(1.0 / fps_));
                if (count_ == 0) {
                    next_ = std::chrono::steady_clock::now();
                }
                std::this_thread::sleep_until(next_);
                next_ += period;
            }
            frame = draw(count_++);
            return true;
        }
        void release() override {
            if (opened_) {
                opened_ = false;
                std::lock_guard l(state_->mutex);
                --state_->live;
            }
        }

    private:
        cv::Mat draw(std::uint32_t n) const {
            cv::Mat m(size_, CV_8UC3, cv::Scalar(40, 40, 40));
            const int side = std::max(8, size_.height / 6);
            const int span = std::max(1, size_.width - side);
            const int x = static_cast<int>((n * 8u) % static_cast<unsigned>(span));
            const int y = size_.height / 2 - side / 2;
            cv::rectangle(m, cv::Rect(x, y, side, side), cv::Scalar(255, 255, 255), cv::FILLED);
            const int cell = std::max(1, size_.width / 32);
            for (int bit = 0; bit < 32; ++bit) {
                const bool on = (n >> (31 - bit)) & 1u;
                cv::rectangle(m, cv::Rect(bit * cell, 0, cell, std::min(8, size_.height)),
                              on ? cv::Scalar(255, 255, 255) : cv::Scalar(0, 0, 0), cv::FILLED);
            }
            return m;
        }

        std::shared_ptr<State> state_;
        bool opened_;
        bool readable_;
        cv::Size size_;
        double fps_;
        std::uint32_t count_ = 0;
        std::chrono::steady_clock::time_point next_;
    };

    Options options_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Cameras at these indices (each opens; the others do not), paced at fps when > 0; opening
// throw_at throws.
inline std::shared_ptr<FakeCameraBackend> cameras_at(std::set<int> openable, double fps = 0,
                                                     std::optional<int> throw_at = std::nullopt) {
    FakeCameraBackend::Options options;
    options.openable = std::move(openable);
    options.fps = fps;
    options.throw_at = throw_at;
    return std::make_shared<FakeCameraBackend>(options);
}

// Adds a sensor's noise (normal, sigma per channel) to a BGR picture, as a real camera's
// pictures carry it (and their JPEGs grow with it).
inline void add_sensor_noise(cv::Mat& bgr, cv::RNG& rng, double sigma) {
    cv::Mat noise(bgr.size(), CV_16SC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, sigma);
    cv::Mat noisy;
    bgr.convertTo(noisy, CV_16SC3);
    noisy += noise;
    noisy.convertTo(bgr, CV_8UC3);
}

// The number a FakeCameraBackend picture carries (0 for a camera's first read). Survives JPEG
// at ordinary qualities and a resize that keeps the 32 cells of the top rows apart.
inline std::uint32_t fake_frame_number(const cv::Mat& bgr) {
    const int cell = std::max(1, bgr.cols / 32);
    std::uint32_t n = 0;
    for (int bit = 0; bit < 32; ++bit) {
        const cv::Vec3b px = bgr.at<cv::Vec3b>(std::min(3, bgr.rows - 1), bit * cell + cell / 2);
        n = (n << 1) | ((px[0] + px[1] + px[2]) / 3 > 127 ? 1u : 0u);
    }
    return n;
}

// An audio layer that says what it is told and remembers what it was asked.
class ScriptedAudioBackend : public media::AudioBackend {
public:
    struct Call {
        QString what; // "record", "play", "open_input", "open_output"
        int device = -1;
        double rate = 0;
        unsigned long frames = 0;
    };

    explicit ScriptedAudioBackend(std::vector<media::AudioDeviceInfo> list = {})
        : list_(std::move(list)) {}

    // devices() (and so the name match) throws DeviceError from now on.
    void fail_devices(bool fail = true) {
        std::lock_guard l(mutex_);
        fail_devices_ = fail;
    }
    // devices() fails after reading `count` devices (DeviceListError with those) from now
    // on; nullopt: it stops failing.
    void fail_devices_after(std::optional<std::size_t> count) {
        std::lock_guard l(mutex_);
        fail_after_ = count;
    }
    void set_defaults(std::optional<int> input, std::optional<int> output) {
        std::lock_guard l(mutex_);
        default_input_ = input;
        default_output_ = output;
    }
    // What record() returns, and what an input stream yields over and over (zeros if empty).
    void set_recorded(std::vector<float> samples) {
        std::lock_guard l(mutex_);
        recorded_ = std::move(samples);
    }
    // Opening a stream, record() and play() throw DeviceError with this text.
    void fail_streams(const QString& text) {
        std::lock_guard l(mutex_);
        stream_error_ = text;
    }

    std::vector<Call> calls() const {
        std::lock_guard l(mutex_);
        return calls_;
    }
    // The samples of the last play().
    std::vector<float> played() const {
        std::lock_guard l(mutex_);
        return played_;
    }

    std::vector<media::AudioDeviceInfo> devices() override {
        std::lock_guard l(mutex_);
        if (fail_devices_) {
            throw media::DeviceError("scripted audio layer failed");
        }
        if (fail_after_) {
            const auto n = static_cast<std::ptrdiff_t>(std::min(*fail_after_, list_.size()));
            throw media::DeviceListError("scripted audio layer failed part-way",
                                         {list_.begin(), list_.begin() + n});
        }
        return list_;
    }
    std::optional<int> default_input_device() override {
        std::lock_guard l(mutex_);
        return default_input_;
    }
    std::optional<int> default_output_device() override {
        std::lock_guard l(mutex_);
        return default_output_;
    }

    std::unique_ptr<media::AudioInputStream> open_input(int device, double rate,
                                                        unsigned long frames_per_buffer) override {
        std::lock_guard l(mutex_);
        note("open_input", device, rate, frames_per_buffer);
        return std::make_unique<Input>(recorded_);
    }
    std::unique_ptr<media::AudioOutputStream> open_output(int device, double rate,
                                                          unsigned long frames_per_buffer,
                                                          media::OutputCallback) override {
        std::lock_guard l(mutex_);
        note("open_output", device, rate, frames_per_buffer);
        return std::make_unique<Output>();
    }
    std::vector<float> record(int device, double rate, unsigned long frames) override {
        std::lock_guard l(mutex_);
        note("record", device, rate, frames);
        return recorded_;
    }
    void play(int device, double rate, const std::vector<float>& samples) override {
        std::lock_guard l(mutex_);
        note("play", device, rate, samples.size());
        played_ = samples;
    }

private:
    // Caller holds mutex_.
    void note(const char* what, int device, double rate, unsigned long frames) {
        calls_.push_back({QString::fromLatin1(what), device, rate, frames});
        if (!stream_error_.isEmpty()) {
            throw media::DeviceError(stream_error_.toStdString());
        }
    }

    class Input : public media::AudioInputStream {
    public:
        explicit Input(std::vector<float> samples) : samples_(std::move(samples)) {}
        bool is_active() const override { return open_; }
        void read(float* out, unsigned long frames) override {
            for (unsigned long i = 0; i < frames; ++i) {
                out[i] = samples_.empty() ? 0.0f : samples_[pos_++ % samples_.size()];
            }
        }
        long read_available() const override { return open_ ? 1L << 20 : 0; }
        void close() noexcept override { open_ = false; }

    private:
        std::vector<float> samples_;
        size_t pos_ = 0;
        bool open_ = true;
    };

    // Never calls its callback: tests that need sound use the real layer.
    class Output : public media::AudioOutputStream {
    public:
        void close() noexcept override {}
    };

    mutable std::mutex mutex_;
    std::vector<media::AudioDeviceInfo> list_;
    bool fail_devices_ = false;
    std::optional<std::size_t> fail_after_;
    std::optional<int> default_input_ = 0;
    std::optional<int> default_output_ = 0;
    std::vector<float> recorded_;
    QString stream_error_;
    std::vector<Call> calls_;
    std::vector<float> played_;
};

} // namespace testing_support
