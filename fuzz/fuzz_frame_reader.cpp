// AnonSocket::receive_data over a byte stream that arrives in pieces.
//
// Input: one pacing byte, then the stream. Below 240 the stream is queued whole before the
// reader starts (fast, one thread). From 240 on, a second thread writes it in pieces of 1 to
// 32 * (pacing - 239) bytes (over its first 2 KiB) from a small generator seeded with the
// byte, so the reader sees frames split at every place. Each frame read is compared with the frames
// a plain reading of the stream finds.

#include "fuzz/fuzz_targets.h"
#include "session/anon_socket.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

// What one receive_data call should give: a frame, or a refused type byte.
struct Expected {
    bool valid_type;
    std::uint8_t type;
    QByteArray payload;
};

// The frames of the stream up to where the reader stops: end of data, an incomplete frame,
// or a length field outside 1..MAX_FRAME_LENGTH.
std::vector<Expected> reference_frames(const char* s, std::size_t n) {
    std::vector<Expected> frames;
    std::size_t pos = 0;
    while (n - pos >= 4) {
        const auto* h = reinterpret_cast<const unsigned char*>(s + pos);
        const std::uint32_t length = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                                     (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
        if (length == 0 || length > MAX_FRAME_LENGTH || n - pos - 4 < length) {
            break;
        }
        const auto type = static_cast<std::uint8_t>(s[pos + 4]);
        frames.push_back({is_valid_packet_type(type), type,
                          QByteArray(s + pos + 5, static_cast<qsizetype>(length - 1))});
        pos += 4 + length;
    }
    return frames;
}

constexpr std::uint8_t FIRST_PACED = 240;

// Queues as much of the stream as the socket takes without waiting; returns the bytes sent.
std::size_t write_ahead(int fd, const char* s, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t sent = ::send(fd, s + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            break;
        }
        done += static_cast<std::size_t>(sent);
    }
    return done;
}

void write_stream(int fd, const char* s, std::size_t n, std::uint8_t pacing) {
    std::uint32_t state = 0x9e3779b9u ^ (std::uint32_t{pacing} * 0x01000193u);
    std::size_t done = 0;
    while (done < n) {
        std::size_t piece = n - done;
        // Pieces over the first 2 KiB only: enough to split the first frames anywhere,
        // without spending whole milliseconds on every large input.
        if (pacing >= FIRST_PACED && done < 2048) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            piece = std::min<std::size_t>(piece, 1 + state % (32u * (pacing - FIRST_PACED + 1u)));
        }
        const ssize_t sent = ::send(fd, s + done, piece, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            break; // the reader stopped early and closed its end
        }
        done += static_cast<std::size_t>(sent);
    }
    ::shutdown(fd, SHUT_WR);
}

// One writer thread for the whole run: starting a thread per input would cost more than
// the input itself.
class Writer {
public:
    Writer() : thread_([this] { loop(); }) {}
    ~Writer() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void start(int fd, const char* s, std::size_t n, std::uint8_t pacing) {
        std::lock_guard lock(mutex_);
        job_ = Job{fd, s, n, pacing};
        busy_ = true;
        wake_.notify_all();
    }
    void wait_done() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !busy_; });
    }

private:
    struct Job {
        int fd;
        const char* s;
        std::size_t n;
        std::uint8_t pacing;
    };
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return busy_ || quit_; });
            if (quit_) {
                return;
            }
            const Job job = job_;
            lock.unlock();
            write_stream(job.fd, job.s, job.n, job.pacing);
            lock.lock();
            busy_ = false;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    Job job_{};
    bool busy_ = false;
    bool quit_ = false;
    std::thread thread_;
};

Writer& writer() {
    static Writer w;
    return w;
}

} // namespace

int fuzz_frame_reader(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t pacing = data[0];
    const char* stream = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;
    const std::vector<Expected> expected = reference_frames(stream, length);

    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    UniqueFd writer_end(fds[1]);
    AnonSocket socket;
    socket.attach(UniqueFd(fds[0]));

    const std::size_t ahead =
        pacing < FIRST_PACED ? write_ahead(writer_end.get(), stream, length) : 0;
    const bool threaded = ahead < length;
    if (threaded) {
        writer().start(writer_end.get(), stream + ahead, length - ahead, pacing);
    } else {
        ::shutdown(writer_end.get(), SHUT_WR);
    }
    std::size_t index = 0;
    for (;;) {
        std::optional<Frame> frame;
        try {
            frame = socket.receive_data();
        } catch (const std::runtime_error&) {
            // A type byte outside 1..8: the frame is gone whole, the next one follows.
            FUZZ_CHECK(index < expected.size() && !expected[index].valid_type);
            ++index;
            continue;
        }
        if (!frame) {
            break;
        }
        FUZZ_CHECK(index < expected.size());
        const Expected& want = expected[index];
        FUZZ_CHECK(want.valid_type);
        FUZZ_CHECK(static_cast<std::uint8_t>(frame->type) == want.type);
        FUZZ_CHECK(frame->payload == want.payload);
        ++index;
    }
    FUZZ_CHECK(index == expected.size());
    socket.close();
    if (threaded) {
        writer().wait_done();
    }
    return 0;
}
