// Throughput figures for the session core, each beside its raw baseline in the same
// process: sealing and opening against plain OpenSSL EVP AES-256-GCM, and frames over
// loopback against a plain socket copy; and what a receiving window that falls behind holds
// in memory. Prints the figures; asserts nothing. QUORVANE_BENCH_SHORT=1 (CI) makes each
// run a small fraction of its length.

#include "base/allocator.h"
#include "base/ossl.h"
#include "bench/bench_short.h"
#include "session/anon_socket.h"
#include "session/crypto_handler.h"
#include "session/socket_listener.h"
#include "support/session_pairs.h"
#include "support/stats.h"
#include "support/test_support.h"

#include <QByteArray>
#include <QCoreApplication>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::KeyedPair;
using testing_support::TcpPair;
constexpr double MB = 1048576.0;
// Each timed run gets this long once the warm-up is done. A full crypto benchmark of one size
// therefore takes about 0.4 s x 2 variants x 5 rounds = 4 s.
const double SECONDS_PER_RUN = bench_support::full_or_short(0.4, 0.02);
// Ours and raw alternate; the best round of each counts.
const int ROUNDS = bench_support::full_or_short(5, 1);

// Runs op repeatedly for about SECONDS_PER_RUN and returns MB/s of bytes_per_op.
template <typename Op> double throughput(std::size_t bytes_per_op, Op op) {
    // These calls run before the clock starts, so first-use costs such as cold caches stay out of
    // the figure.
    for (int i = 0; i < 20; ++i) {
        op(); // warm up
    }
    std::size_t ops = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    // The clock is read once per 16 calls, which keeps its cost out of short operations. The body
    // runs before the test, so at least one batch is counted, and a run can overshoot its time by
    // up to one batch.
    do {
        for (int i = 0; i < 16; ++i) {
            op();
        }
        ops += 16;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < SECONDS_PER_RUN);
    // MB is 1048576 bytes here. For example, 1600 calls of 262144 bytes in 0.4 s are 400 MB,
    // giving 1000 MB/s.
    return static_cast<double>(ops * bytes_per_op) / MB / elapsed;
}

// Each operation seals and then opens one buffer, but its size is counted once, so the figure is
// for the round trip and not for either direction alone. Both variants work on the same plaintext.
void bench_crypto(int size) {
    KeyedPair keys;
    CryptoHandler& a = keys.a;
    CryptoHandler& b = keys.b;
    const QByteArray plain(size, 'p');
    // Comparing the length keeps a failed open from being counted as speed. The contents are not
    // compared, because that would add time to the measurement.
    const auto ours_op = [&] {
        const QByteArray sealed = a.encrypt(plain);
        if (b.decrypt(sealed).size() != size) {
            std::abort();
        }
    };

    // Raw EVP: one context per direction, keyed once, only the nonce set per call.
    unsigned char key[32];
    // These are the 12 bytes GCM takes by default. The first four stay zero and raw_op writes its
    // counter into the last eight.
    unsigned char nonce[12] = {};
    RAND_bytes(key, sizeof key);
    ossl::Cipher cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    ossl::CipherCtx enc(EVP_CIPHER_CTX_new());
    ossl::CipherCtx dec(EVP_CIPHER_CTX_new());
    // Cipher and key are set here, outside the timing. The later inits pass null for both, which
    // keeps the key already set up and replaces only the nonce.
    EVP_EncryptInit_ex2(enc.get(), cipher.get(), key, nonce, nullptr);
    EVP_DecryptInit_ex2(dec.get(), cipher.get(), key, nonce, nullptr);
    // The layout is 12 bytes in front, the ciphertext, then a 16-byte tag. For 3900 bytes that
    // makes 3928, with the ciphertext at offset 12 and the tag at 3912.
    std::vector<unsigned char> sealed(static_cast<std::size_t>(size) + 28);
    std::vector<unsigned char> opened(static_cast<std::size_t>(size));
    std::uint64_t counter = 0;
    const auto raw_op = [&] {
        // The counter goes up before it is copied, so each encryption under this key has a nonce
        // of its own, as GCM requires.
        ++counter;
        std::memcpy(nonce + 4, &counter, 8);
        int len = 0;
        int tail = 0;
        EVP_EncryptInit_ex2(enc.get(), nullptr, nullptr, nonce, nullptr);
        EVP_EncryptUpdate(enc.get(), sealed.data() + 12, &len,
                          reinterpret_cast<const unsigned char*>(plain.constData()), size);
        EVP_EncryptFinal_ex(enc.get(), sealed.data() + 12 + len, &tail);
        // The tag exists only after EncryptFinal, so it cannot be fetched any earlier.
        EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + 12 + size);
        EVP_DecryptInit_ex2(dec.get(), nullptr, nullptr, nonce, nullptr);
        EVP_DecryptUpdate(dec.get(), opened.data(), &len, sealed.data() + 12, size);
        // The expected tag has to be in place before DecryptFinal, the call that compares it and
        // returns 1 only on a match.
        EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + 12 + size);
        if (EVP_DecryptFinal_ex(dec.get(), opened.data() + len, &tail) != 1) {
            std::abort();
        }
    };
    double ours = 0;
    double raw = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        // Taking turns lets a change in machine load fall on both variants. The maximum is kept
        // because other programs' load mostly slows a round down.
        ours = std::max(ours, throughput(static_cast<std::size_t>(size), ours_op));
        raw = std::max(raw, throughput(static_cast<std::size_t>(size), raw_op));
    }
    // The ratio is ours over raw, so 0.90 means nine tenths of the raw speed.
    std::printf("seal+open %7d B: CryptoHandler %8.1f MB/s | raw EVP %8.1f MB/s | ratio %.2f\n",
                size, ours, raw, ours / raw);
}

// Sets no-delay and asks for 4 MiB send and receive buffers, so the raw copy does not run on the
// kernel's defaults. The kernel may grant less than is asked.
void tune_like_anon_socket(int fd) {
    const int one = 1;
    const int buffer = 4194304;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
}

// Sends on a second thread and receives on the caller's. One thread doing both would block for
// good once a send filled the socket buffers with nobody reading. Both sides must handle the same
// number of frames, or one would wait for the other.
double timed_transfer(const std::function<void()>& send_one,
                      const std::function<void()>& receive_one, std::size_t bytes_per_frame,
                      int frames) {
    std::thread sender([&] {
        for (int i = 0; i < frames; ++i) {
            send_one();
        }
    });
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        receive_one();
    }
    // The time ends when the last frame has arrived, so winding up the sender thread is not
    // counted. The join before returning also keeps the callables, held by reference, alive while
    // the thread uses them.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    sender.join();
    return static_cast<double>(bytes_per_frame) * frames / MB / elapsed;
}

void bench_frames(int size, int frames) {
    const QByteArray payload(size, 'f');
    const auto bytes = static_cast<std::size_t>(size);
    double ours = 0;
    double raw = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        {
            // Each variant has its own scope and a new connection per round, so no unread data or
            // socket state carries over to the next run.
            TcpPair p;
            AnonSocket tx;
            AnonSocket rx;
            tx.attach(std::move(p.a));
            rx.attach(std::move(p.b));
            tx._configure_socket_for_large_transfers();
            rx._configure_socket_for_large_transfers();
            ours = std::max(
                ours, timed_transfer([&] { tx.send_data(payload, DataPacketType::FILE_CHUNK); },
                                     [&] {
                                         if (!rx.receive_data()) {
                                             std::abort();
                                         }
                                     },
                                     bytes, frames));
        }
        {
            TcpPair p;
            tune_like_anon_socket(p.a.get());
            tune_like_anon_socket(p.b.get());
            std::vector<char> in(bytes);
            raw = std::max(raw,
                           timed_transfer(
                               [&] {
                                   std::size_t done = 0;
                                   while (done < bytes) {
                                       done += static_cast<std::size_t>(::send(
                                           p.a.get(), payload.constData() + done, bytes - done, 0));
                                   }
                               },
                               [&] {
                                   // TCP keeps no frame boundaries and recv may return less than
                                   // asked. The loop counts up to exactly one frame and never asks
                                   // for bytes past it, so a 262144-byte frame takes at least four
                                   // calls of up to 65536.
                                   std::size_t done = 0;
                                   while (done < bytes) {
                                       const ssize_t n =
                                           ::recv(p.b.get(), in.data() + done,
                                                  std::min<std::size_t>(65536, bytes - done), 0);
                                       // Zero means the peer closed and a negative value is an
                                       // error. Neither brings the frame closer to complete, so
                                       // the run ends here.
                                       if (n <= 0) {
                                           std::abort();
                                       }
                                       done += static_cast<std::size_t>(n);
                                   }
                               },
                               bytes, frames));
        }
    }
    std::printf("frames    %7d B: AnonSocket    %8.1f MB/s | raw copy %8.1f MB/s | ratio %.2f\n",
                size, ours, raw, ours / raw);
}

// File chunks over loopback with each TCP_NOTSENT_LOWAT in turn, the program's own value
// among them: how little may wait unsent in the kernel before throughput drops.
void bench_notsent_lowat(int frames) {
    const QByteArray payload(262144, 'f');
    const int values[] = {16384, 65536, 131072, AnonSocket::NOTSENT_LOWAT, 1048576, 4194304};
    for (const int value : values) {
        double best = 0;
        for (int round = 0; round < ROUNDS; ++round) {
            TcpPair p;
            // Read before the move below, which takes the descriptor out of p.a.
            const int tx_fd = p.a.get(); // the options belong to the socket
            AnonSocket tx;
            AnonSocket rx;
            tx.attach(std::move(p.a));
            rx.attach(std::move(p.b));
            // Comes before the option under test is set, so whatever this call configures cannot
            // replace that value.
            tx._configure_socket_for_large_transfers();
            rx._configure_socket_for_large_transfers();
            ::setsockopt(tx_fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value);
            // One id serves the whole round, so all its chunks go out as parts of a single file.
            const std::uint64_t file = tx.new_file();
            best = std::max(
                best, timed_transfer(
                          [&] { tx.send_file_frame(file, payload, DataPacketType::FILE_CHUNK); },
                          [&] {
                              if (!rx.receive_data()) {
                                  std::abort();
                              }
                          },
                          static_cast<std::size_t>(payload.size()), frames));
        }
        std::printf("file chunks, TCP_NOTSENT_LOWAT %7d B: %8.1f MB/s\n", value, best);
    }
}

// A peer sending 1 MiB frames as fast as loopback takes them while the receiving thread is
// busy elsewhere for `busy_s` (2 s), then catches up for `catch_up_s` (1 s).
void bench_backlog(double busy_s, double catch_up_s) {
    using Seconds = std::chrono::duration<double>;
    TcpPair p;
    AnonSocket tx;
    auto rx = std::make_shared<AnonSocket>();
    tx.attach(std::move(p.a));
    rx->attach(std::move(p.b));
    tx._configure_socket_for_large_transfers();
    rx->_configure_socket_for_large_transfers();
    // The baseline is taken with the sockets set up but before the listener and the peer's frame
    // exist. The later difference covers the whole process, including that 1 MiB frame.
    const double rss_before = static_cast<double>(testing_support::status_kib("VmRSS")) / 1024;
    SocketListener listener(rx);
    QObject sink;
    qint64 handled = 0;
    // A signal emitted on another thread is queued for the thread sink lives in, which is this
    // one. The handler then runs only inside processEvents, so handled needs no lock, while sent
    // is atomic because the peer thread writes it.
    QObject::connect(&listener, &SocketListener::new_message, &sink,
                     [&](const QByteArray& payload) { handled += payload.size(); });
    std::atomic<qint64> sent{0};
    std::thread peer([&] {
        const QByteArray frame(1 << 20, 'b');
        try {
            for (;;) {
                tx.send_data(frame, DataPacketType::CHAT);
                // Added only after send_data returns, so a frame still being sent is not yet
                // counted.
                sent += frame.size();
            }
        } catch (const std::exception&) { // closed below
        }
    });
    listener.start();
    // Sleeping without running the event loop is what makes the window busy: queued messages stay
    // undelivered until processEvents is called below.
    std::this_thread::sleep_for(Seconds(busy_s)); // the window is busy
    // The peer keeps sending while these figures are read one after another, so they are close in
    // time but not one snapshot.
    const double held = static_cast<double>(listener.pending_bytes()) / MB;
    const double rss_busy =
        static_cast<double>(testing_support::status_kib("VmRSS")) / 1024 - rss_before;
    const double sent_busy = static_cast<double>(sent.load()) / MB;
    // The cast is needed because Seconds holds a double and the clock counts whole ticks.
    const auto until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(catch_up_s));
    while (Clock::now() < until) {
        // The 50 ms limit brings control back to the deadline test even while messages keep
        // coming.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    const double caught_up = static_cast<double>(handled) / MB;
    listener.stop();
    rx->close();
    // The peer's loop ends only when send_data throws, so the sockets have to be closed before the
    // join, which would otherwise never return.
    tx.close();
    peer.join();
    listener.wait_finished();
    std::printf("backlog   window busy %.1f s: peer sent %.0f MiB, waiting %.1f MiB, RSS +%.1f "
                "MiB; then %.1f s handling: %.0f MiB handled\n",
                busy_s, sent_busy, held, rss_busy, catch_up_s, caught_up);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    tune_allocator_for_frames(); // as the program does

    using bench_support::full_or_short;
    // The large size shows the cost per byte, while at 3900 bytes the fixed cost of each call
    // weighs far more.
    bench_crypto(262144);
    bench_crypto(3900);
    bench_frames(262144, full_or_short(3000, 100));
    // Small frames need a higher count to run long enough: 100000 x 3900 bytes is about 372 MB,
    // against 750 MB for 3000 large ones.
    bench_frames(3900, full_or_short(100000, 2000));
    bench_notsent_lowat(full_or_short(3000, 100));
    bench_backlog(full_or_short(2.0, 0.2), full_or_short(1.0, 0.2));
    return 0;
}
