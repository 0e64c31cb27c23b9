// The base library's failure texts, descriptor helpers, worker thread and GUI-thread check,
// headless, over socket pairs and real loopback TCP.

#include "base/errors.h"
#include "base/gui_thread.h"
#include "base/net.h"
#include "base/worker_thread.h"

#include <QProcess>
#include <QtTest>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

// Run with this argument, the test program calls assert_gui_thread from a second thread.
constexpr char OFF_GUI_THREAD_CHILD[] = "--assert-off-gui-thread";

// The tests let the kernel pick a port by listening on port 0 and then ask for the number here.
// The field is in network byte order, hence ntohs; if getsockname fails, addr keeps its zeros and
// the result is 0.
quint16 port_of(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// Two connected stream sockets: what is written to a can be read from b, and the reverse. A test
// that needs a vanished peer resets one end and goes on with the other.
struct SocketPair {
    SocketPair() {
        int fds[2];
        // QVERIFY returns without a value on failure, which a constructor allows; a and b then
        // stay empty.
        QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
    UniqueFd a;
    UniqueFd b;
};

// A body that sleeps once, by span or by deadline, and keeps what the sleep said.
class Sleeper : public WorkerThread {
public:
    Sleeper(std::chrono::milliseconds span, bool by_deadline)
        : span_(span), by_deadline_(by_deadline) {}

    // Atomic because the test thread polls it while the worker runs. It goes up just before the
    // sleep, so a stop request sent on seeing it may arrive shortly before the sleep has begun,
    // and that request has to count too.
    std::atomic<bool> asleep{false};
    // Written by the thread, read after wait_finished().
    bool stopped = false;
    // Measured by the thread itself around the sleep, so the time taken to start and join the
    // thread is not in it.
    std::chrono::steady_clock::duration slept{};

protected:
    // Runs on the worker thread and returns after one sleep, which is what lets wait_finished()
    // come back.
    void run_loop() override {
        const auto start = std::chrono::steady_clock::now();
        asleep = true;
        // Both overloads are held to the same answer: true if a stop request ended the sleep,
        // false if the time ran out. The deadline counts from start, the same instant slept is
        // measured from, so slept >= span can be asked of either form.
        stopped = by_deadline_ ? sleep_until_stopped(start + span_) : sleep_until_stopped(span_);
        slept = std::chrono::steady_clock::now() - start;
    }

private:
    // Const, so the worker reads both settings without a lock.
    const std::chrono::milliseconds span_;
    const bool by_deadline_;
};

// When the test calls request_stop(): not at all, before start(), or once the worker has reported
// itself asleep.
enum class Stop { Never, BeforeStart, WhileAsleep };

} // namespace

// Lets Qt Test keep a Stop in a data column and fetch it back. The macro specialises a Qt
// template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Stop)

class TestBase : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with the one of the same name ending in _data and runs the test once
    // for each row.
    void errno_text_is_the_system_text_data() {
        QTest::addColumn<int>("err");
        QTest::newRow("ENOENT") << ENOENT;
        QTest::newRow("EPIPE") << EPIPE;
        QTest::newRow("ECONNREFUSED") << ECONNREFUSED;
        QTest::newRow("ETIMEDOUT") << ETIMEDOUT;
        // No system error has this number, so the row covers the text made up for unknown ones.
        QTest::newRow("unknown") << 123456;
    }
    void errno_text_is_the_system_text() {
        QFETCH(int, err);
        // strerror answers in the locale's encoding, hence fromLocal8Bit and not fromUtf8.
        QCOMPARE(errors::errno_text(err), QString::fromLocal8Bit(std::strerror(err)));
    }

    // Texts for unknown numbers are built per call; threads must not see each other's.
    void errno_text_keeps_threads_apart() {
        std::vector<std::thread> threads;
        // Mismatches are counted and judged after the joins, because a failing QCOMPARE inside the
        // lambda would return from the lambda only.
        std::atomic<int> wrong{0};
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([t, &wrong] {
                // Each thread has its own number, 200000 to 200007, so a text taken from a buffer
                // shared with another thread would show the wrong digits, such as 200003 where
                // 200005 was asked for.
                const int err = 200000 + t;
                const QString expected = QStringLiteral("Unknown error %1").arg(err);
                for (int i = 0; i < 2000; ++i) {
                    if (errors::errno_text(err) != expected) {
                        ++wrong;
                    }
                }
            });
        }
        // All threads must be joined before the count is final and before the vector goes, since
        // destroying a joinable std::thread ends the program.
        for (std::thread& thread : threads) {
            thread.join();
        }
        QCOMPARE(wrong.load(), 0);
    }

    void socket_error_text_reads_timeouts_as_timed_out_data() {
        QTest::addColumn<int>("err");
        QTest::addColumn<QString>("text");
        // EAGAIN is what a blocking socket with a send or receive timeout reports when that time
        // is up; its system text would speak of a resource being unavailable.
        QTest::newRow("EAGAIN") << EAGAIN << QStringLiteral("timed out");
        QTest::newRow("ETIMEDOUT") << ETIMEDOUT << QStringLiteral("timed out");
        // An error that is no timeout keeps its ordinary system text.
        QTest::newRow("EPIPE") << EPIPE << errors::errno_text(EPIPE);
    }
    void socket_error_text_reads_timeouts_as_timed_out() {
        QFETCH(int, err);
        QFETCH(QString, text);
        QCOMPARE(errors::socket_error_text(err), text);
    }

    // One row for each argument type that fail() is called with.
    void fail_carries_utf8_text_data() {
        QTest::addColumn<int>("form");
        QTest::newRow("QString") << 0;
        QTest::newRow("std::string") << 1;
        QTest::newRow("const char*") << 2;
    }
    void fail_carries_utf8_text() {
        QFETCH(int, form);
        // Characters from outside ASCII, two kinds of them outside Latin-1 as well, so a
        // conversion that is not UTF-8 on the way in or out changes the text.
        const QString text = QStringLiteral("Gespräch ✓ 通話");
        const std::string bytes = text.toStdString();
        try {
            if (form == 0) {
                errors::fail(text);
            } else if (form == 1) {
                errors::fail(bytes);
            } else {
                errors::fail(bytes.c_str());
            }
        } catch (const std::runtime_error& e) {
            QCOMPARE(errors::text_of(e), text);
            // Leaving from the handler means the line after the try block is reached only if
            // fail() came back without throwing.
            return;
        }
        QFAIL("fail() returned");
    }

    void send_all_and_read_exact_move_whole_buffers() {
        SocketPair pair;
        const QByteArray data(100000, 'x');
        bool sent = false;
        // The writer has its own thread because 100000 bytes may not fit in the socket's buffer: a
        // blocking send on this thread would then wait for a reader that never gets its turn.
        std::thread writer(
            [&] { sent = net::send_all(pair.a.get(), data.constData(), data.size()); });
        QByteArray got(data.size(), '\0');
        QCOMPARE(net::read_exact(pair.b.get(), got.data(), got.size()), net::ReadResult::Done);
        // sent is a plain bool, so it may be read only after the join.
        writer.join();
        QVERIFY(sent);
        QCOMPARE(got, data);
        // With a closed and every byte read, b is at the end of the stream, which has to be told
        // apart from an error: Closed, not Failed.
        pair.a.reset();
        char more;
        QCOMPARE(net::read_exact(pair.b.get(), &more, 1), net::ReadResult::Closed);
    }

    void failures_leave_errno() {
        char byte = 0;
        // Cleared first, so that an EBADF left by some earlier call cannot pass for this one's.
        errno = 0;
        QCOMPARE(net::read_exact(-1, &byte, 1), net::ReadResult::Failed);
        QCOMPARE(errno, EBADF);
        SocketPair pair;
        // Closing the far end makes the next send on a fail with EPIPE.
        pair.b.reset();
        QVERIFY(!net::send_all(pair.a.get(), &byte, 1)); // no SIGPIPE: the test lives on
        QCOMPARE(errno, EPIPE);
        QVERIFY(!net::write_all(-1, &byte, 1));
        QCOMPARE(errno, EBADF);
    }

    void poll_until_ends_at_the_deadline_or_when_ready() {
        SocketPair pair;
        // A deadline already in the past gives 0, the same answer as one that runs out during the
        // wait.
        QCOMPARE(net::poll_until(pair.b.get(), POLLIN, net::Clock::now() - std::chrono::seconds(1)),
                 0);
        QCOMPARE(net::poll_until(pair.b.get(), POLLIN,
                                 net::Clock::now() + std::chrono::milliseconds(20)),
                 0);
        QVERIFY(net::send_all(pair.a.get(), "x", 1));
        // time_point::max() means no deadline. The byte sent above is still unread, so the call
        // returns at once.
        QVERIFY(net::poll_until(pair.b.get(), POLLIN, net::Clock::time_point::max()) > 0);
    }

    // A readable wake descriptor ends the wait, even one that has no deadline and even when
    // the descriptor waited on is ready too.
    void poll_until_is_woken() {
        SocketPair pair;
        SocketPair wake;
        // Nothing has been written to wake yet: merely passing a wake descriptor must not change
        // the timeout answer.
        QCOMPARE(net::poll_until(pair.b.get(), POLLIN, net::Clock::now() - std::chrono::seconds(1),
                                 wake.b.get()),
                 0);
        bool woke = false;
        // The byte may arrive before the wait below begins or during it; either way the wait has
        // to end.
        std::thread waker([&] { woke = net::send_all(wake.a.get(), "w", 1); });
        errno = 0;
        const int woken =
            net::poll_until(pair.b.get(), POLLIN, net::Clock::time_point::max(), wake.b.get());
        // Saved before the join and the checks, which may change errno.
        const int error = errno;
        waker.join();
        QVERIFY(woke);
        QCOMPARE(woken, -1);
        QCOMPARE(error, ECANCELED);
        // The wake byte is never read, so wake.b stays readable; now both descriptors are ready,
        // and the wake has to win.
        QVERIFY(net::send_all(pair.a.get(), "x", 1));
        QCOMPARE(net::poll_until(pair.b.get(), POLLIN, net::Clock::time_point::max(), wake.b.get()),
                 -1);
        // Without the wake descriptor the same wait sees the data byte, so the wake did not
        // consume it.
        QVERIFY(net::poll_until(pair.b.get(), POLLIN, net::Clock::time_point::max()) > 0);
    }

    void tcp_connect_reaches_listen_loopback() {
        const UniqueFd listener = net::listen_loopback(0, 1);
        QVERIFY(listener);
        QString error;
        // No accept is needed: the kernel completes the handshake and queues the connection in the
        // listener's backlog.
        const UniqueFd fd = net::tcp_connect(QStringLiteral("127.0.0.1"), port_of(listener.get()),
                                             std::chrono::seconds(5), error);
        QVERIFY2(fd, qPrintable(error));
        QVERIFY(error.isEmpty());
    }

    void tcp_connect_says_why_not_data() {
        QTest::addColumn<QString>("addr");
        QTest::addColumn<bool>("closed_port");
        QTest::addColumn<QString>("error");
        // Host names are refused and not looked up, so the port given with this row does not
        // matter.
        QTest::newRow("not an address") << QStringLiteral("localhost") << false
                                        << QStringLiteral("Invalid IPv4 address localhost");
        QTest::newRow("nobody listening")
            << QStringLiteral("127.0.0.1") << true << errors::errno_text(ECONNREFUSED);
    }
    void tcp_connect_says_why_not() {
        QFETCH(QString, addr);
        QFETCH(bool, closed_port);
        QFETCH(QString, error);
        quint16 port = 9;
        if (closed_port) {
            // The temporary listener lives until the end of this statement: port_of still finds it
            // open, and afterwards nobody listens on that port.
            port = port_of(net::listen_loopback(0, 1).get()); // closed again at once
        }
        QString why;
        QVERIFY(!net::tcp_connect(addr, port, std::chrono::seconds(5), why));
        QCOMPARE(why, error);
    }

    void listen_loopback_keeps_errno_of_a_taken_port() {
        const UniqueFd first = net::listen_loopback(0, 1);
        QVERIFY(first);
        errno = 0;
        QVERIFY(!net::listen_loopback(port_of(first.get()), 1));
        QCOMPARE(errno, EADDRINUSE);
    }

    // A stop request ends the sleep at once (an hour's sleep would outlast the test's time
    // limit), whenever it comes; without one the sleep lasts its whole span. Either way the
    // thread then ends and joins.
    void sleep_until_stopped_ends_on_a_stop_request_data() {
        using std::chrono::hours;
        using std::chrono::milliseconds;
        QTest::addColumn<milliseconds>("span");
        QTest::addColumn<bool>("by_deadline");
        QTest::addColumn<Stop>("stop");
        QTest::newRow("no stop, by span") << milliseconds(20) << false << Stop::Never;
        QTest::newRow("no stop, by deadline") << milliseconds(20) << true << Stop::Never;
        QTest::newRow("stop while asleep, by span")
            << milliseconds(hours(1)) << false << Stop::WhileAsleep;
        QTest::newRow("stop while asleep, by deadline")
            << milliseconds(hours(1)) << true << Stop::WhileAsleep;
        // The request precedes the thread, so start() must not clear it, or the worker would sleep
        // for its hour.
        QTest::newRow("stop before start") << milliseconds(hours(1)) << false << Stop::BeforeStart;
    }
    void sleep_until_stopped_ends_on_a_stop_request() {
        QFETCH(std::chrono::milliseconds, span);
        QFETCH(bool, by_deadline);
        QFETCH(Stop, stop);
        Sleeper sleeper(span, by_deadline);
        QVERIFY(!sleeper.stop_requested());
        if (stop == Stop::BeforeStart) {
            sleeper.request_stop();
        }
        sleeper.start();
        if (stop == Stop::WhileAsleep) {
            // Waits until the worker is about to sleep; otherwise this row could turn into the
            // stop-before-start case.
            QTRY_VERIFY(sleeper.asleep.load());
            sleeper.request_stop();
        }
        sleeper.wait_finished();
        QVERIFY(sleeper.isFinished());
        QCOMPARE(sleeper.stopped, stop != Stop::Never);
        QCOMPARE(sleeper.stop_requested(), stop != Stop::Never);
        if (stop == Stop::Never) {
            // Only a lower bound, since a busy machine may wake the thread late.
            QVERIFY(sleeper.slept >= span);
        }
    }

    // What the peer has not read yet: on this machine the kernel tells of its receive queue
    // too, so bytes already taken off the sender's queue still count until they are read.
    void unread_by_peer_counts_the_peers_receive_queue() {
        const UniqueFd listener = net::listen_loopback(0, 1);
        QString error;
        const UniqueFd a = net::tcp_connect(QStringLiteral("127.0.0.1"), port_of(listener.get()),
                                            std::chrono::seconds(5), error);
        QVERIFY2(a, qPrintable(error));
        const UniqueFd b(::accept(listener.get(), nullptr, nullptr));
        QCOMPARE(net::unread_by_peer(a.get()), qint64{0});
        const QByteArray data(100000, 'u');
        // Nobody reads b meanwhile, so the call returns only because the kernel's buffers for the
        // connection hold all 100000 bytes.
        QVERIFY(net::send_all(a.get(), data.constData(), data.size()));
        // Retried, because the bytes move from one queue to the other while the test runs.
        QTRY_COMPARE(net::unread_by_peer(a.get()), qint64{100000});
        QByteArray buffer(30000, Qt::Uninitialized);
        QCOMPARE(net::read_exact(b.get(), buffer.data(), buffer.size()), net::ReadResult::Done);
        // 100000 sent less 30000 read leaves 70000.
        QTRY_COMPARE(net::unread_by_peer(a.get()), qint64{70000});
        int fds[2];
        QCOMPARE(::pipe(fds), 0);
        const UniqueFd read_end(fds[0]);
        const UniqueFd write_end(fds[1]);
        // A pipe is no socket and has no such queue to ask about; -1 keeps that apart from 0,
        // nothing unread.
        QCOMPARE(net::unread_by_peer(read_end.get()), qint64{-1});
    }

    void on_gui_thread_only_on_the_application_thread() {
        QVERIFY(threads::on_gui_thread());
        threads::assert_gui_thread(); // returns
        // Starts as true, so the final check fails unless the worker really stored false.
        bool on_worker = true;
        std::thread worker([&on_worker] { on_worker = threads::on_gui_thread(); });
        worker.join();
        QVERIFY(!on_worker);
    }

    // The check is on in this build too: off the GUI thread it aborts, naming the caller.
    void assert_gui_thread_aborts_off_the_gui_thread() {
        QProcess child;
        // The abort would end the test program itself, so a second copy of it is run with the
        // special argument and watched from here.
        child.start(QCoreApplication::applicationFilePath(),
                    {QString::fromLatin1(OFF_GUI_THREAD_CHILD)});
        QVERIFY(child.waitForFinished(-1));
        // QProcess reports a process ended by a signal, as abort() does, as CrashExit.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        const QByteArray err = child.readAllStandardError();
        QVERIFY2(err.contains("runs on thread") && err.contains("not on the GUI thread"),
                 err.constData());
    }
};

int main(int argc, char** argv) {
    // Made before the argument is looked at, so that the main thread is the application's thread
    // in the child too and the worker there is off it.
    QCoreApplication app(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], OFF_GUI_THREAD_CHILD) == 0) {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core); // the abort is expected
        std::thread worker([] { threads::assert_gui_thread(); });
        worker.join();
        // Reached only if the check let the worker pass; the parent then sees a normal exit and
        // its CrashExit comparison fails.
        return 0;
    }
    TestBase tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "test_base.moc"
