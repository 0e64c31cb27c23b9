// The two ends of file transfer without the window: the send queue (one file in flight, the
// rest waiting, cancels, released threads) over a real loopback connection to a receiver,
// and the receiver's state machine fed plaintext directly (whole files saved, files that are
// not whole refused, cancels and interruptions, the names files are saved under).

#include "session/crypto_handler.h"
#include "session/socket_listener.h"
#include "support/session_pairs.h"
#include "support/test_support.h"
#include "transfer/file_protocol.h"
#include "transfer/receiver.h"
#include "transfer/send_queue.h"

#include <QCoreApplication>
#include <QDir>
#include <QSet>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

using namespace testing_support;
using transfer::CHUNK_SIZE;
using transfer::Receiver;

namespace {

constexpr int LONG_WAIT = 60000; // ms; only ever reached when something is broken

// The files in folder, hidden ones (the spool's temporary files) included, by name.
QStringList files_in(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

QList<int> ids(const std::vector<int>& v) {
    return {v.begin(), v.end()};
}

QString write_file(const QString& folder, const QString& name, const QByteArray& bytes) {
    const QString path = QDir(folder).filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) {
        return {};
    }
    return path;
}

// The far end of a loopback connection: its frames, read by a SocketListener, are opened with
// the session key and fed to a Receiver on this thread, which saves into folder.
struct FarEnd {
    KeyedPair keys; // a seals here, b opens there
    AnonSocketPtr mine = std::make_shared<AnonSocket>();
    AnonSocketPtr theirs = std::make_shared<AnonSocket>();
    Receiver receiver;
    QString folder;
    QStringList received; // what the receiver did, in order
    QObject context;      // goes before everything the handlers use
    std::unique_ptr<SocketListener> listener;

    explicit FarEnd(QString download_folder) : folder(std::move(download_folder)) {
        TcpPair pair;
        mine->attach(std::move(pair.a));
        theirs->attach(std::move(pair.b));
        listener = std::make_unique<SocketListener>(theirs);
        SocketListener* l = listener.get();
        QObject::connect(
            l, &SocketListener::file_start_received, &context,
            [this](const QByteArray& sealed) {
                const Receiver::Started s =
                    receiver.start(transfer::parse_file_start(keys.b.decrypt(sealed)), folder);
                received << (s.error.isEmpty()
                                 ? QStringLiteral("start %1").arg(s.name)
                                 : QStringLiteral("start %1 refused: %2").arg(s.name, s.error));
            },
            Qt::QueuedConnection);
        QObject::connect(
            l, &SocketListener::file_chunk_received, &context,
            [this](const QByteArray& sealed) {
                const Receiver::Chunk c = receiver.add_chunk(keys.b.decrypt(sealed));
                if (c.outcome != Receiver::ChunkOutcome::written) {
                    received << QStringLiteral("chunk refused %1").arg(c.error);
                }
            },
            Qt::QueuedConnection);
        QObject::connect(
            l, &SocketListener::file_end_received, &context,
            [this] {
                const Receiver::End e = receiver.finish();
                received << (e.outcome == Receiver::EndOutcome::saved
                                 ? QStringLiteral("saved %1").arg(e.name)
                                 : QStringLiteral("refused %1").arg(e.error));
            },
            Qt::QueuedConnection);
        QObject::connect(
            l, &SocketListener::file_cancel_received, &context,
            [this] {
                receiver.abandon();
                received << QStringLiteral("cancelled");
            },
            Qt::QueuedConnection);
        l->start();
    }
    ~FarEnd() {
        listener->stop();
        theirs->close();
        mine->close();
        listener->wait_finished();
    }
};

// What a queue reported, in order, and how many transfers ran at once at most.
struct QueueLog {
    QStringList events;
    QSet<int> running;
    qsizetype most_at_once = 0;

    explicit QueueLog(transfer::SendQueue& queue) {
        using transfer::SendQueue;
        QObject::connect(&queue, &SendQueue::started, &queue, [this, &queue](int id) {
            running.insert(id);
            most_at_once = std::max(most_at_once, running.size());
            events << QStringLiteral("started %1").arg(id);
            if (queue.state().sending_id != id) {
                events << QStringLiteral("not the one in flight");
            }
        });
        QObject::connect(&queue, &SendQueue::sent, &queue, [this](int id, const QString& name) {
            running.remove(id);
            events << QStringLiteral("sent %1 %2").arg(id).arg(name);
        });
        QObject::connect(&queue, &SendQueue::failed, &queue, [this](int id, const QString& error) {
            running.remove(id);
            events << QStringLiteral("failed %1 %2").arg(id).arg(error);
        });
        QObject::connect(&queue, &SendQueue::cancelled, &queue, [this](int id) {
            running.remove(id);
            events << QStringLiteral("cancelled %1").arg(id);
        });
    }
};

} // namespace

class TestTransferFlow : public QObject {
    Q_OBJECT

private slots:
    // Three files queued at once: a.bin (three chunks), b.bin (one byte), c.bin (exactly
    // one chunk), with ids 0, 1, 2. "cancel" is the id cancelled right after they were
    // added (the first is running by then, the others wait), "all" the peer's cancel of
    // every one; "missing" means a.bin is gone before it is sent.
    void queue_data() {
        QTest::addColumn<QString>("cancel");
        QTest::addColumn<bool>("missing");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QStringList>("received");
        QTest::addColumn<QList<int>>("left"); // ids still listed once everything has ended

        const QStringList all_received{"start a.bin", "saved a.bin", "start b.bin",
                                       "saved b.bin", "start c.bin", "saved c.bin"};
        QTest::newRow("one after the other")
            << QString() << false << QStringList{"started 0",    "sent 0 a.bin", "started 1",
                                                 "sent 1 b.bin", "started 2",    "sent 2 c.bin"}
            << all_received << QList<int>{};
        QTest::newRow("cancel the running one")
            << "0" << false << QStringList{"started 0",    "cancelled 0", "started 1",
                                           "sent 1 b.bin", "started 2",   "sent 2 c.bin"}
            << QStringList{"start a.bin", "cancelled",   "start b.bin",
                           "saved b.bin", "start c.bin", "saved c.bin"}
            << QList<int>{0};
        QTest::newRow("cancel a waiting one")
            << "1" << false
            << QStringList{"started 0", "cancelled 1", "sent 0 a.bin", "started 2", "sent 2 c.bin"}
            << QStringList{"start a.bin", "saved a.bin", "start c.bin", "saved c.bin"}
            << QList<int>{1};
        QTest::newRow("cancel the last one")
            << "2" << false
            << QStringList{"started 0", "cancelled 2", "sent 0 a.bin", "started 1", "sent 1 b.bin"}
            << QStringList{"start a.bin", "saved a.bin", "start b.bin", "saved b.bin"}
            << QList<int>{2};
        QTest::newRow("unknown id")
            << "7" << false << QStringList{"started 0",    "sent 0 a.bin", "started 1",
                                           "sent 1 b.bin", "started 2",    "sent 2 c.bin"}
            << all_received << QList<int>{};
        QTest::newRow("peer cancels all")
            << "all" << false << QStringList{"started 0", "cancelled 0"}
            << QStringList{"start a.bin", "cancelled"} << QList<int>{};
        QTest::newRow("failure starts the next")
            << QString() << true << QStringList{"started 0", "failed 0 No such file or directory",
                                                "started 1", "sent 1 b.bin",
                                                "started 2", "sent 2 c.bin"}
            << QStringList{"start b.bin", "saved b.bin", "start c.bin", "saved c.bin"}
            << QList<int>{0};
    }
    void queue() {
        QFETCH(QString, cancel);
        QFETCH(bool, missing);
        QFETCH(QStringList, events);
        QFETCH(QStringList, received);
        QFETCH(QList<int>, left);

        QTemporaryDir sources;
        QTemporaryDir downloads;
        const QList<std::pair<QString, QByteArray>> files{
            {QStringLiteral("a.bin"), random_bytes(2 * CHUNK_SIZE + 3)},
            {QStringLiteral("b.bin"), random_bytes(1)},
            {QStringLiteral("c.bin"), random_bytes(CHUNK_SIZE)},
        };
        QStringList paths;
        for (const auto& [name, bytes] : files) {
            paths << write_file(sources.path(), name, bytes);
            QVERIFY(!paths.last().isEmpty());
        }
        if (missing) {
            QVERIFY(QFile::remove(paths.first()));
        }

        FarEnd far(downloads.path());
        {
            transfer::SendQueue queue;
            QueueLog log(queue);
            for (int id = 0; id < paths.size(); ++id) {
                QCOMPARE(queue.busy(), id > 0);
                queue.add(id, paths[id], far.mine, far.keys.a);
            }
            QCOMPARE(queue.state().waiting.size(), size_t(2));
            if (cancel == QLatin1String("all")) {
                QCOMPARE(ids(queue.cancel_all()), (QList<int>{0, 1, 2}));
                QVERIFY(queue.state().waiting.empty());
            } else if (!cancel.isEmpty()) {
                queue.cancel(cancel.toInt());
            }

            QTRY_COMPARE_WITH_TIMEOUT(log.events, events, LONG_WAIT);
            QTRY_COMPARE_WITH_TIMEOUT(far.received, received, LONG_WAIT);
            QCOMPARE(log.most_at_once, qsizetype(1));

            // Nothing runs or waits; what failed or was cancelled stays listed, and only
            // their threads are kept.
            QVERIFY(!queue.busy());
            QCOMPARE(queue.state().sending_id, -1);
            QVERIFY(queue.state().waiting.empty());
            QList<int> listed;
            for (const auto& [id, transfer] : queue.state().active) {
                listed << id;
            }
            QCOMPARE(listed, left);
            QCOMPARE(queue.state().threads.size(), size_t(left.size()));
            for (const auto& t : queue.state().threads) {
                QVERIFY(!t->isRunning() || t->run_ended.load());
            }

            // The peer's cancel empties the list, and the threads are released.
            QCOMPARE(ids(queue.cancel_all()), left);
            QVERIFY(queue.state().active.empty());
            QVERIFY(queue.state().threads.empty());
        }

        // Each file that was saved holds the bytes sent; nothing else is left behind.
        QStringList saved;
        for (const QString& line : received) {
            if (line.startsWith(QLatin1String("saved "))) {
                saved << line.mid(6);
            }
        }
        QCOMPARE(files_in(downloads.path()), saved);
        for (const auto& [name, bytes] : files) {
            if (saved.contains(name)) {
                QCOMPARE(sha256_of(QDir(downloads.path()).filePath(name)),
                         sha256_of(QDir(sources.path()).filePath(name)));
            }
        }
    }

    // The window's close: whatever runs is cancelled and tells the peer in time, nothing
    // that waits starts, and the queue can go at once.
    void stop_cancels_everything() {
        QTemporaryDir sources;
        QTemporaryDir downloads;
        const QString big = write_file(sources.path(), "big.bin", random_bytes(8 * CHUNK_SIZE));
        const QString next = write_file(sources.path(), "next.bin", random_bytes(10));
        FarEnd far(downloads.path());
        transfer::SendQueue queue;
        QueueLog log(queue);
        queue.add(0, big, far.mine, far.keys.a);
        queue.add(1, next, far.mine, far.keys.a);
        queue.stop(std::chrono::milliseconds(LONG_WAIT));
        for (const auto& t : queue.state().threads) {
            QVERIFY(!t->isRunning());
        }
        QVERIFY(queue.state().waiting.empty());
        QTRY_COMPARE_WITH_TIMEOUT(far.received, (QStringList{"start big.bin", "cancelled"}),
                                  LONG_WAIT);
        QVERIFY(files_in(downloads.path()).isEmpty());
    }

    // The connection is gone: the one in flight and the waiting ones are dropped without a
    // report (their threads' last words included), and a file added next starts at once.
    void interrupt_all_drops_everything_quietly() {
        QTemporaryDir sources;
        QTemporaryDir downloads;
        const QString big = write_file(sources.path(), "big.bin", random_bytes(8 * CHUNK_SIZE));
        const QString next = write_file(sources.path(), "next.bin", random_bytes(10));
        FarEnd far(downloads.path());
        transfer::SendQueue queue;
        QueueLog log(queue);
        queue.add(0, big, far.mine, far.keys.a);
        queue.add(1, next, far.mine, far.keys.a);
        far.mine->close(); // the link drops
        QCOMPARE(queue.interrupt_all(), (std::vector<int>{0, 1}));
        QVERIFY(!queue.busy() && queue.state().waiting.empty() && queue.state().active.empty());
        QTRY_VERIFY_WITH_TIMEOUT(std::none_of(queue.state().threads.begin(),
                                              queue.state().threads.end(),
                                              [](const auto& t) { return t->isRunning(); }),
                                 LONG_WAIT);
        QTest::qWait(50); // the ended thread's queued report, had it one, is handled by now
        QCOMPARE(log.events, QStringList{"started 0"});
        queue.add(2, next, far.mine, far.keys.a);
        QCOMPARE(log.events, (QStringList{"started 0", "started 2"}));
        QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 3, LONG_WAIT);
        QVERIFY2(log.events[2].startsWith(QStringLiteral("failed 2 ")), qPrintable(log.events[2]));
    }

    // --- The receiver, fed plaintext ---

    // chunks: the sizes of the chunks fed after FILE_START, 0 for one that could not be
    // opened; then FILE_END, unless a chunk already ended the receive. result: "saved" or
    // the reason given.
    void receive_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QList<int>>("chunks");
        QTest::addColumn<QString>("result");
        QTest::newRow("whole, one chunk") << qint64(5) << QList<int>{5} << "saved";
        QTest::newRow("whole, several chunks")
            << qint64(CHUNK_SIZE + 7) << QList<int>{int(CHUNK_SIZE), 5, 2} << "saved";
        QTest::newRow("short") << qint64(10) << QList<int>{4, 5}
                               << "Incomplete file: 9 of 10 bytes received";
        QTest::newRow("no data") << qint64(0) << QList<int>{} << "No file data received";
        QTest::newRow("nothing of the size announced")
            << qint64(10) << QList<int>{} << "No file data received";
        QTest::newRow("a chunk that did not open")
            << qint64(10) << QList<int>{4, 0, 6} << "1 chunk could not be decrypted";
        QTest::newRow("two that did not open")
            << qint64(10) << QList<int>{0, 10, 0} << "2 chunks could not be decrypted";
        QTest::newRow("more than announced")
            << qint64(5) << QList<int>{4, 2} << "Received more than the announced 5 bytes";
    }
    void receive() {
        QFETCH(qint64, size);
        QFETCH(QList<int>, chunks);
        QFETCH(QString, result);
        QTemporaryDir folder;
        Receiver r;
        const Receiver::Started started =
            r.start({QStringLiteral("file.bin"), size}, folder.path());
        QCOMPARE(started.name, QStringLiteral("file.bin"));
        QCOMPARE(started.error, QString());
        QVERIFY(r.is_open());
        QCOMPARE(files_in(folder.path()).size(), 1); // the temporary file, hidden

        QByteArray sent;
        QString outcome;
        for (const int n : chunks) {
            if (n == 0) {
                r.skip_chunk();
                continue;
            }
            const QByteArray bytes = random_bytes(n);
            const Receiver::Chunk c = r.add_chunk(bytes);
            if (c.outcome != Receiver::ChunkOutcome::written) {
                QCOMPARE(c.outcome, Receiver::ChunkOutcome::too_long);
                QCOMPARE(c.bytes, qint64(sent.size())); // as it was before the chunk
                outcome = c.error;
                break;
            }
            sent += bytes;
            QCOMPARE(c.bytes, qint64(sent.size()));
            QCOMPARE(r.state().bytes, qint64(sent.size()));
            QVERIFY(c.percent == std::optional(transfer::whole_percent(sent.size(), size)));
        }
        if (outcome.isEmpty()) {
            const Receiver::End end = r.finish();
            if (end.outcome == Receiver::EndOutcome::saved) {
                outcome = QStringLiteral("saved");
                QCOMPARE(end.name, QStringLiteral("file.bin"));
                QCOMPARE(end.folder, folder.path());
                QCOMPARE(end.bytes, size);
            } else {
                QCOMPARE(end.outcome, Receiver::EndOutcome::refused);
                outcome = end.error;
            }
        }
        QCOMPARE(outcome, result);

        // Closed either way: only a whole file is left, with the bytes received.
        QVERIFY(!r.is_open());
        QCOMPARE(r.state().bytes, qint64(0));
        if (result == QLatin1String("saved")) {
            QCOMPARE(files_in(folder.path()), QStringList{"file.bin"});
            QFile f(QDir(folder.path()).filePath("file.bin"));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), sent);
        } else {
            QCOMPARE(files_in(folder.path()), QStringList{});
        }
        QCOMPARE(r.finish().outcome, Receiver::EndOutcome::not_open);
    }

    // A cancel from either side, or the connection's end, midway through a file.
    void abandon_midway() {
        QTemporaryDir folder;
        Receiver r;
        QVERIFY(!r.abandon()); // nothing open: nothing happens
        r.start({QStringLiteral("file.bin"), 10}, folder.path());
        QCOMPARE(r.add_chunk("12345").outcome, Receiver::ChunkOutcome::written);
        QCOMPARE(files_in(folder.path()).size(), 1);
        QVERIFY(r.abandon());
        QVERIFY(!r.is_open());
        QCOMPARE(files_in(folder.path()), QStringList{});
        // What still arrives for it goes nowhere.
        QCOMPARE(r.add_chunk("67890").outcome, Receiver::ChunkOutcome::not_open);
        QCOMPARE(r.finish().outcome, Receiver::EndOutcome::not_open);
        QCOMPARE(files_in(folder.path()), QStringList{});
    }

    // A second FILE_START while one is open: the first file's bytes go, the second one
    // starts from nothing.
    void second_start_replaces_the_open_one() {
        QTemporaryDir folder;
        Receiver r;
        r.start({QStringLiteral("first.bin"), 10}, folder.path());
        r.add_chunk("12345");
        r.skip_chunk();
        const QStringList first_temp = files_in(folder.path());
        QCOMPARE(first_temp.size(), 1);

        const Receiver::Started second = r.start({QStringLiteral("second.bin"), 4}, folder.path());
        QCOMPARE(second.error, QString());
        QCOMPARE(r.state().name, QStringLiteral("second.bin"));
        QCOMPARE(r.state().bytes, qint64(0));
        QCOMPARE(r.state().bad_chunks, 0);
        QCOMPARE(files_in(folder.path()).size(), 1);
        QVERIFY(files_in(folder.path()) != first_temp);

        r.add_chunk("abcd");
        const Receiver::End end = r.finish();
        QCOMPARE(end.outcome, Receiver::EndOutcome::saved);
        QCOMPARE(files_in(folder.path()), QStringList{"second.bin"});
    }

    // The name a file is saved under: made safe, then the first free one.
    void saved_names_data() {
        QTest::addColumn<QString>("announced");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("safe");
        QTest::addColumn<QString>("saved");
        QTest::newRow("plain") << "notes.txt" << QStringList{} << "notes.txt"
                               << "notes.txt";
        QTest::newRow("taken") << "notes.txt" << QStringList{"notes.txt"} << "notes.txt"
                               << "notes_1.txt";
        QTest::newRow("taken twice")
            << "notes.txt" << QStringList{"notes.txt", "notes_1.txt"} << "notes.txt"
            << "notes_2.txt";
        QTest::newRow("a path") << "../../.config/autostart/x.desktop" << QStringList{}
                                << "x.desktop"
                                << "x.desktop";
        QTest::newRow("a Windows path")
            << "C:\\Users\\me\\report.doc" << QStringList{} << "report.doc"
            << "report.doc";
        QTest::newRow("hidden") << ".bashrc" << QStringList{} << "_.bashrc"
                                << "_.bashrc";
        QTest::newRow("nothing left") << "dir/" << QStringList{} << "received_file"
                                      << "received_file";
        QTest::newRow("reordering mark")
            << QString::fromUtf16(u"photo\u202Egpj.exe") << QStringList{} << "received_file"
            << "received_file";
    }
    void saved_names() {
        QFETCH(QString, announced);
        QFETCH(QStringList, present);
        QFETCH(QString, safe);
        QFETCH(QString, saved);
        QTemporaryDir folder;
        for (const QString& name : present) {
            QVERIFY(!write_file(folder.path(), name, "old").isEmpty());
        }
        Receiver r;
        const Receiver::Started started = r.start({announced, 3}, folder.path());
        QCOMPARE(started.name, safe);
        r.add_chunk("new");
        const Receiver::End end = r.finish();
        QCOMPARE(end.outcome, Receiver::EndOutcome::saved);
        QCOMPARE(end.name, saved);
        QStringList expected = present;
        expected << saved;
        expected.sort();
        QCOMPARE(files_in(folder.path()), expected);
        for (const QString& name : present) { // nothing that was there is replaced
            QFile f(QDir(folder.path()).filePath(name));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray("old"));
        }
    }

    // A file that cannot be received here is refused at FILE_START, before a byte arrives.
    void start_refused_data() {
        QTest::addColumn<QString>("where"); // "none", "missing" or "here"
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("error");
        QTest::newRow("no folder") << "none" << qint64(5) << "No download folder set";
        QTest::newRow("folder gone") << "missing" << qint64(5) << "No such file or directory";
        QTest::newRow("no room") << "here" << std::numeric_limits<qint64>::max()
                                 << "Not enough free space: ";
    }
    void start_refused() {
        QFETCH(QString, where);
        QFETCH(qint64, size);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString folder = where == QLatin1String("none")      ? QString()
                               : where == QLatin1String("missing") ? dir.filePath("gone")
                                                                   : dir.path();
        Receiver r;
        r.start({QStringLiteral("open.bin"), 3}, dir.path()); // one open before
        const Receiver::Started started = r.start({QStringLiteral("file.bin"), size}, folder);
        QCOMPARE(started.name, QStringLiteral("file.bin"));
        QVERIFY2(started.error.startsWith(error), qPrintable(started.error));
        QVERIFY(!r.is_open());
        QCOMPARE(r.state().name, QString());
        QCOMPARE(files_in(dir.path()), QStringList{});
        QCOMPARE(r.add_chunk("abc").outcome, Receiver::ChunkOutcome::not_open);
    }
};

QUORVANE_TEST_MAIN(TestTransferFlow, QCoreApplication)
#include "test_transfer_flow.moc"
