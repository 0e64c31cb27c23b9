// Frames on a real loopback TCP connection: wire bytes, receive rules, time-outs, the
// send lock and close().

#include "base/diag.h"
#include "session/anon_socket.h"
#include "support/session_pairs.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QtEndian>
#include <atomic>
#include <netinet/tcp.h>
#include <thread>

using namespace testing_support;
// Lets QTest::addColumn and QFETCH carry this enum through QVariant. It has to stand at global
// scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(DataPacketType)

namespace {

// Puts four bytes together with the lowest first, so C8 00 00 00 gives 200. The cast to quint8
// keeps a byte of 0x80 or more from being sign-extended over the higher ones. The caller makes
// sure that offset + 3 lies inside the array.
int int_at(const QByteArray& bytes, int offset) {
    int v = 0;
    for (int k = 0; k < 4; ++k) {
        v |= static_cast<int>(static_cast<quint8>(bytes.at(offset + k))) << (8 * k);
    }
    return v;
}

// Folds the three ways receive_data can end into one comparable string: "type:size" for a frame
// (type 1 with payload "next" gives "1:4"), "empty" when it returns nothing, "error" when it
// throws.
QString outcome_of(AnonSocket& s) {
    try {
        const auto frame = s.receive_data();
        if (!frame) {
            return QStringLiteral("empty");
        }
        return QStringLiteral("%1:%2")
            .arg(static_cast<int>(frame->type))
            .arg(frame->payload.size());
    } catch (const std::exception&) {
        return QStringLiteral("error");
    }
}

} // namespace

// Most tests pair an AnonSocket with a plain descriptor, so they can write malformed bytes or
// leave data unread; the others join two AnonSockets. Each test builds its own connection, so a
// closed or misaligned stream cannot reach the next one.
class TestAnonSocket : public QObject {
    Q_OBJECT

private slots:
    void sends_exact_wire_bytes_data() {
        QTest::addColumn<DataPacketType>("type");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("expected");
        // The length field counts the type byte as well as the payload, so a frame without payload
        // has length 1, not 0.
        QTest::newRow("FILE_END") << DataPacketType::FILE_END << QByteArray()
                                  << QByteArray::fromHex("0000000107");
        QTest::newRow("FILE_CANCEL")
            << DataPacketType::FILE_CANCEL << QByteArray() << QByteArray::fromHex("0000000108");
        const QByteArray sealed33(33, 'x');
        // 33 payload bytes and one type byte make 34, which is 0x22 on the wire.
        QTest::newRow("CHAT 33 bytes")
            << DataPacketType::CHAT << sealed33 << QByteArray::fromHex("0000002201") + sealed33;
    }
    void sends_exact_wire_bytes() {
        QFETCH(DataPacketType, type);
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, expected);
        AttachedSocket c;
        c.socket->send_data(payload, type);
        QCOMPARE(read_exact(c.raw, expected.size()), expected);
    }

    // What receive_data makes of the bytes a peer wrote before closing its side.
    void receive_rules_data() {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<QStringList>("outcomes");
        // A valid frame to put behind a bad one: length 5 is the type byte plus "next", so it
        // reads as "1:4" only if the receiver stands exactly at its first byte.
        const QByteArray chat = raw_frame(5, 1, "next");
        QTest::newRow("length 1, type 1: CHAT, empty payload")
            << raw_frame(1, 1, {}) << QStringList{"1:0", "empty"};
        // The unknown type is reported only after its three payload bytes have been consumed. If
        // they stayed in the stream, "abc" would be read as part of the next length.
        QTest::newRow("type 0 skipped, stream stays aligned")
            << raw_frame(4, 0, "abc") + chat << QStringList{"error", "1:4", "empty"};
        QTest::newRow("type 9 skipped, stream stays aligned")
            << raw_frame(1, 9, {}) + chat << QStringList{"error", "1:4", "empty"};
        // Two receives are expected to come back empty although a valid frame follows: a zero
        // length is the end for good, not a frame to skip.
        QTest::newRow("length 0 ends the stream")
            << raw_frame(0, 1, {}) + chat << QStringList{"empty", "empty"};
        // One more than the largest accepted length, 104857600 (100 MiB). The verdict comes from
        // the length alone, as no payload is ever sent.
        QTest::newRow("length 104857601 ends the stream")
            << raw_frame(104857601, 1, {}) + chat << QStringList{"empty"};
        QTest::newRow("peer closes inside the length field")
            << QByteArray::fromHex("0000") << QStringList{"empty"};
        // Length 100 promises 99 payload bytes and five arrive. The partial payload is dropped,
        // not delivered as a short frame.
        QTest::newRow("peer closes inside the payload")
            << raw_frame(100, 1, "short") << QStringList{"empty"};
        // 262144 bytes of data plus 28 make the 262172-byte payload; the type byte brings the
        // length to 262173.
        QTest::newRow("262172-byte sealed chunk arrives whole")
            << raw_frame(262173, 6, QByteArray(262172, 'c')) << QStringList{"6:262172", "empty"};
    }
    void receive_rules() {
        QFETCH(QByteArray, wire);
        QFETCH(QStringList, outcomes);
        AttachedSocket c;
        diag::Capture log;
        // The write side is shut after the last byte so that end of stream follows it. Without
        // that, a row ending in "empty" would wait for more data.
        QVERIFY(write_all(c.raw, wire));
        ::shutdown(c.raw, SHUT_WR);
        for (const QString& expected : outcomes) {
            QCOMPARE(outcome_of(*c.socket), expected);
        }
        // A bad length or a peer that leaves, even in mid-frame, counts as an ending and is not
        // logged as a receive error; a time-out is.
        QVERIFY(log.starting_with("Socket receive error").isEmpty());
    }

    void payload_bytes_survive_round_trip() {
        auto receiver = std::make_shared<AnonSocket>();
        TcpPair pair;
        auto sender = std::make_shared<AnonSocket>();
        sender->attach(std::move(pair.a));
        receiver->attach(std::move(pair.b));
        const QByteArray chunk = random_bytes(262144 + 28);
        // Sending has a thread of its own so that this one can drain the connection meanwhile,
        // whatever the socket buffers hold.
        std::thread t([&] { sender->send_data(chunk, DataPacketType::FILE_CHUNK); });
        const auto frame = receiver->receive_data();
        // Joined before the checks: a failing QVERIFY returns from the function, and destroying a
        // thread that is still joinable terminates the program.
        t.join();
        QVERIFY(frame);
        QCOMPARE(frame->type, DataPacketType::FILE_CHUNK);
        QVERIFY(frame->payload == chunk);
    }

    void largest_length_is_accepted() {
        AttachedSocket c;
        const quint32 length = 104857600;
        std::thread writer([&] {
            // raw_frame writes the length it is given without comparing it to the payload, so the
            // header and type can go first and the 104857599 payload bytes separately.
            write_all(c.raw, raw_frame(length, 2, {}));
            write_all(c.raw, QByteArray(length - 1, 'm'));
        });
        const auto frame = c.socket->receive_data();
        writer.join();
        QVERIFY(frame);
        QCOMPARE(frame->type, DataPacketType::MEDIA);
        QCOMPARE(frame->payload.size(), qsizetype(length - 1));
    }

    // The raw end stays open and silent, so only the 200 ms limit can end the receive. The caller
    // gets the same empty result as at end of stream; the log line tells them apart.
    void receive_time_out_is_logged() {
        AttachedSocket c(std::chrono::milliseconds(200));
        c.socket->_configure_socket_for_large_transfers();
        diag::Capture log;
        QVERIFY(!c.socket->receive_data());
        QCOMPARE(log.starting_with("Socket receive error"),
                 QStringList{"Socket receive error: timed out"});
    }

    // Before attach(), receiving quietly returns nothing while sending throws, so a sender cannot
    // take a lost frame for a sent one. Configuring and closing do nothing and log nothing.
    void fresh_socket_is_not_connected() {
        AnonSocket s;
        QVERIFY(!s.receive_data());
        QVERIFY(s._recv_all(4).isEmpty());
        try {
            s.send_data("x", DataPacketType::CHAT);
            QFAIL("send_data on a fresh socket must fail");
        } catch (const std::exception& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Not connected"));
        }
        diag::Capture log;
        s._configure_socket_for_large_transfers();
        s.close();
        QVERIFY(log.lines().isEmpty());
    }

    // _recv_all gives the full count or nothing: when the stream ends early, the bytes already
    // collected are not returned.
    void recv_all_collects_exact_count() {
        AttachedSocket c;
        QVERIFY(write_all(c.raw, random_bytes(200000)));
        QCOMPARE(c.socket->_recv_all(150000).size(), qsizetype(150000));
        ::shutdown(c.raw, SHUT_WR);
        QVERIFY(c.socket->_recv_all(60000).isEmpty()); // only 50000 left, then end of stream
    }

    // Several threads send at once; every frame arrives whole and each thread's frames keep
    // their order. File chunks, which are never dropped: a call's frames may be.
    void concurrent_senders_never_interleave() {
        TcpPair pair;
        auto sender = std::make_shared<AnonSocket>();
        auto receiver = std::make_shared<AnonSocket>();
        sender->attach(std::move(pair.a));
        receiver->attach(std::move(pair.b));
        constexpr int threads = 4;
        constexpr int per_thread = 200;
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    // Sizes run from 8 to 70007 and jump about, so frame boundaries fall in
                    // different places. For t = 1 and i = 2: (15838 + 104729) % 70000 + 8 = 50575.
                    const qsizetype size = 8 + ((i * 7919 + t * 104729) % 70000);
                    QByteArray payload(size, static_cast<char>('a' + t));
                    // The first eight bytes name the thread and its frame number, and the rest is
                    // that thread's letter, so a stray byte from another sender shows up in the
                    // checks below.
                    std::memcpy(payload.data(), &t, 4);
                    std::memcpy(payload.data() + 4, &i, 4);
                    sender->send_data(payload, DataPacketType::FILE_CHUNK);
                }
            });
        }
        // The number expected next from each thread. Order is checked within a thread only; how
        // the threads' frames mix is left open.
        int next[threads] = {};
        // Reads all 800 frames before joining: the writers wait for room once the buffers are
        // full, so joining first could block for ever.
        for (int n = 0; n < threads * per_thread; ++n) {
            const auto frame = receiver->receive_data();
            QVERIFY(frame);
            QVERIFY(frame->payload.size() >= 8);
            const int t = int_at(frame->payload, 0);
            const int i = int_at(frame->payload, 4);
            QVERIFY(t >= 0 && t < threads);
            QCOMPARE(i, next[t]++);
            QCOMPARE(frame->payload.size(), 8 + ((i * 7919 + t * 104729) % 70000));
            QVERIFY(frame->payload.mid(8) ==
                    QByteArray(frame->payload.size() - 8, static_cast<char>('a' + t)));
        }
        for (auto& w : writers) {
            w.join();
        }
    }

    void close_wakes_blocked_receive() {
        AttachedSocket c;
        std::atomic<bool> returned{false};
        // Starts out holding a frame, so that an empty result later proves the receive returned
        // nothing rather than never having assigned it.
        std::optional<Frame> result{Frame{DataPacketType::CHAT, "sentinel"}};
        diag::Capture log;
        std::thread reader([&] {
            result = c.socket->receive_data();
            returned = true;
        });
        // Gives the reader time to block inside receive_data, so that close() meets a waiting call
        // and not one yet to start.
        QTest::qWait(100);
        QVERIFY(!returned);
        c.socket->close();
        QTRY_VERIFY_WITH_TIMEOUT(returned.load(), 5000);
        // The join makes the reader's write to result visible here; result itself is not atomic.
        reader.join();
        QVERIFY(!result);
        QVERIFY(log.starting_with("Socket receive error").isEmpty());
        QVERIFY(!c.socket->is_connected());
        // Closing is lasting: later receives return empty at once and later sends throw.
        QVERIFY(!c.socket->receive_data());
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 c.socket->send_data("x", DataPacketType::CHAT));
    }

    void close_fails_blocked_send() {
        // The raw end never reads: the writer is stuck in the first large frame, the second
        // fills the file lane and the third waits for room.
        AttachedSocket c;
        std::atomic<bool> failed{false};
        std::thread writer([&] {
            try {
                for (int i = 0; i < 3; ++i) {
                    // 64 MiB is within the accepted frame length but far beyond what the socket
                    // buffers take, so the first frame cannot finish while nobody reads.
                    c.socket->send_data(QByteArray(64 * 1048576, 's'), DataPacketType::FILE_CHUNK);
                }
            } catch (const std::exception&) {
                failed = true;
            }
        });
        QTest::qWait(200);
        // Only an exception sets the flag, so it must still be false here for the failure after
        // close() to be close()'s doing.
        QVERIFY(!failed);
        c.socket->close();
        QTRY_VERIFY_WITH_TIMEOUT(failed.load(), 5000);
        writer.join();
    }

    // A file goes out to a peer that reads nothing yet, so its chunks back up. Chat queued
    // now, and the file's cancel, go out before the chunks still queued, which are
    // dropped; the file's thread stops at once, and nothing of the file follows the cancel.
    void chat_and_cancel_overtake_queued_chunks() {
        AttachedSocket c;
        constexpr int CHUNKS = 100; // far more than the socket buffers and the file lane hold
        const std::uint64_t file = c.socket->new_file();
        std::atomic<int> pushed{0};
        std::thread sender([&] {
            try {
                if (!c.socket->send_file_frame(file, "start", DataPacketType::FILE_START)) {
                    return;
                }
                for (int i = 0; i < CHUNKS; ++i) {
                    // False means the file was cancelled, which is the sender's sign to stop; a
                    // broken connection arrives as an exception instead.
                    if (!c.socket->send_file_frame(file, QByteArray(262144, 'k'),
                                                   DataPacketType::FILE_CHUNK)) {
                        return;
                    }
                    ++pushed;
                }
            } catch (const std::exception&) {
            }
        });
        // Waits until four chunks, 1 MiB, have been accepted. The count is of chunks handed over,
        // not of chunks on the wire.
        QTRY_VERIFY(pushed.load() >= 4);
        c.socket->send_data("hi", DataPacketType::CHAT);
        QVERIFY(c.socket->cancel_file(file));
        sender.join(); // woken by the cancel
        QVERIFY(pushed.load() < CHUNKS);
        // The cancelled file never counts as written, so the wait reports false instead of
        // blocking for the dropped chunks.
        QVERIFY(!c.socket->wait_file_written(file));
        c.socket->send_data("after", DataPacketType::CHAT);

        // Reads one frame by hand: a big-endian length, then the type byte and payload it covers.
        // Type -1 stands for a stream that ended or an empty body.
        const auto next = [&]() -> std::pair<int, QByteArray> {
            const QByteArray header = read_exact(c.raw, 4);
            if (header.size() < 4) {
                return {-1, {}};
            }
            const QByteArray body = read_exact(c.raw, qFromBigEndian<quint32>(header.constData()));
            return {body.isEmpty() ? -1 : quint8(body[0]), body.mid(1)};
        };
        QCOMPARE(next(), std::make_pair(int(DataPacketType::FILE_START), QByteArray("start")));
        // Chunks already on their way when the chat was queued still come first. Their number
        // depends on timing, so the loop accepts any count up to those pushed.
        int chunks = 0;
        auto frame = next();
        while (frame.first == int(DataPacketType::FILE_CHUNK)) {
            ++chunks;
            frame = next();
        }
        QVERIFY(chunks <= pushed.load());
        QCOMPARE(frame, std::make_pair(int(DataPacketType::CHAT), QByteArray("hi")));
        QCOMPARE(next(), std::make_pair(int(DataPacketType::FILE_CANCEL), QByteArray()));
        QCOMPARE(next(), std::make_pair(int(DataPacketType::CHAT), QByteArray("after")));
    }

    // A peer on this machine that reads slowly and in bursts, as the local Tor client does:
    // the kernel grows its receive buffer, and megabytes of a file would wait there in front
    // of every chat line. The file's bytes written and not yet read stay near the bound.
    void file_bytes_unread_by_a_slow_peer_stay_bounded() {
        AttachedSocket c;
        constexpr int CHUNKS = 48;
        constexpr qint64 CHUNK = 262144;
        // Four length bytes and one type byte go with each chunk: 262149 bytes on the wire.
        constexpr qint64 FRAME = CHUNK + 5;
        const std::uint64_t file = c.socket->new_file();
        std::atomic<qint64> written{0};
        QObject context;
        // A direct connection runs the lambda on the emitting thread. A queued one would never be
        // delivered, as the loop below runs no event loop. This is also why written is atomic.
        QObject::connect(
            c.socket->writer(), &AnonSocketWriter::file_frame_written, &context,
            [&](quint64, DataPacketType, qint64) { written += FRAME; }, Qt::DirectConnection);
        std::jthread sender([&] {
            for (int i = 0; i < CHUNKS; ++i) {
                (void)c.socket->send_file_frame(file, QByteArray(CHUNK, 'k'),
                                                DataPacketType::FILE_CHUNK);
            }
        });
        QByteArray buffer(65536, Qt::Uninitialized);
        qint64 read = 0;
        qint64 most_unread = 0;
        while (read < CHUNKS * FRAME) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Sampled after the pause and before the burst, when the backlog is highest. A frame
            // counts as written only once complete, so the difference can be negative; starting
            // from 0 hides that.
            most_unread = std::max(most_unread, written.load() - read);
            for (qint64 burst = 0; burst < CHUNK && read < CHUNKS * FRAME;) {
                const ssize_t n =
                    ::recv(c.raw, buffer.data(), static_cast<size_t>(buffer.size()), 0);
                QVERIFY(n > 0);
                burst += n;
                read += n;
            }
        }
        // The two extra frames, 524298 bytes, are allowance on top of the link bound for frames
        // counted whole.
        QVERIFY2(most_unread <= AnonSocket::LINK_BYTES + 2 * FRAME,
                 qPrintable(QStringLiteral("%1 bytes unread").arg(most_unread)));
    }

    void configuration_sets_every_option() {
        TcpPair pair;
        // Options belong to the socket, not the descriptor: keep one to read them back.
        const int ours = pair.a.get();
        AnonSocket s;
        // The AnonSocket owns the duplicate, and pair.a keeps the original open for reading the
        // options back.
        s.attach(UniqueFd(::dup(ours)));
        diag::Capture log;
        s._configure_socket_for_large_transfers();
        QCOMPARE(
            log.lines(),
            QStringList{
                "✓ Socket configured for large file transfers (keepalive enabled, 1hr timeout)"});
        const auto read_int = [&](int level, int name) {
            // Stays -1 if getsockopt fails, which none of the comparisons below accepts.
            int v = -1;
            socklen_t len = sizeof v;
            ::getsockopt(ours, level, name, &v, &len);
            return v;
        };
        QCOMPARE(read_int(IPPROTO_TCP, TCP_NODELAY), 1);
        QCOMPARE(read_int(SOL_SOCKET, SO_KEEPALIVE), 1);
        // With these three values a silent peer is given up after about 60 + 6 * 10 = 120 seconds.
        QCOMPARE(read_int(IPPROTO_TCP, TCP_KEEPIDLE), 60);
        QCOMPARE(read_int(IPPROTO_TCP, TCP_KEEPINTVL), 10);
        QCOMPARE(read_int(IPPROTO_TCP, TCP_KEEPCNT), 6);
        // Only a lower bound, because Linux doubles the requested size and caps it at a system
        // limit.
        QVERIFY(read_int(SOL_SOCKET, SO_SNDBUF) > 212992); // raised above the default
        QVERIFY(read_int(SOL_SOCKET, SO_RCVBUF) > 212992);
        for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
            timeval tv{};
            socklen_t len = sizeof tv;
            ::getsockopt(ours, SOL_SOCKET, option, &tv, &len);
            QCOMPARE(tv.tv_sec, time_t(3600));
        }
    }

    // A pipe's read end is a valid descriptor but not a socket, so setting options fails with
    // ENOTSOCK. The call must not throw, and logs a single warning.
    void configuration_failure_is_a_warning() {
        int fds[2];
        QCOMPARE(::pipe(fds), 0);
        UniqueFd write_end(fds[1]);
        AnonSocket s;
        s.attach(UniqueFd(fds[0]));
        diag::Capture log;
        s._configure_socket_for_large_transfers();
        QCOMPARE(log.lines(),
                 QStringList{"⚠ Socket configuration warning: Socket operation on non-socket"});
    }
};

// No window is needed, but the application object must exist for the event processing in qWait and
// the QTRY macros.
QUORVANE_TEST_MAIN(TestAnonSocket, QCoreApplication)
#include "test_anon_socket.moc"
