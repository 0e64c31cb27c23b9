// The writer's queue on its own: lanes, the media drop, file cancels and the bounded file
// lane, with plain threads standing in for the window, the call and a file's sender.

#include "session/frame_queue.h"

#include "support/test_support.h"

#include <QCoreApplication>
#include <QtTest>
#include <atomic>
#include <thread>

namespace {

using Lane = FrameQueue::Lane;
using namespace std::chrono_literals;

// "C" chat, "N" nickname, "X" file cancel, "M" media, "S"/"K"/"E" file start/chunk/end.
DataPacketType type_of(QChar c) {
    switch (c.toLatin1()) {
    case 'C':
        return DataPacketType::CHAT;
    case 'N':
        return DataPacketType::NICKNAME;
    case 'X':
        return DataPacketType::FILE_CANCEL;
    case 'M':
        return DataPacketType::MEDIA;
    case 'S':
        return DataPacketType::FILE_START;
    case 'K':
        return DataPacketType::FILE_CHUNK;
    default:
        return DataPacketType::FILE_END;
    }
}

// Frames named by a type letter, a digit and, for a file frame, its file ("K1a").
void push_all(FrameQueue& q, const QString& frames) {
    for (const QString& name : frames.split(' ', Qt::SkipEmptyParts)) {
        const DataPacketType type = type_of(name.at(0));
        if (FrameQueue::lane_of(type) == Lane::File) {
            const std::uint64_t file = name.at(name.size() - 1) == 'b' ? 2 : 1;
            QVERIFY(q.push_file(file, type, name.toLatin1()) != 0);
        } else {
            QVERIFY(q.push(type, name.toLatin1()) != 0);
        }
    }
}

// Takes n frames as the writer would and names them.
QString take(FrameQueue& q, int n) {
    QStringList names;
    for (int i = 0; i < n; ++i) {
        const std::optional<FrameQueue::Item> item = q.pop();
        if (!item) {
            break;
        }
        names << QString::fromLatin1(item->payload);
        q.written(*item);
    }
    return names.join(' ');
}

// Everything queued now, in the order the writer takes it.
QString drain(FrameQueue& q) {
    const auto total =
        static_cast<int>(q.queued(Lane::Control) + q.queued(Lane::Media) + q.queued(Lane::File));
    return take(q, total);
}

} // namespace

class TestFrameQueue : public QObject {
    Q_OBJECT

private slots:
    void order_across_lanes_data() {
        QTest::addColumn<QString>("pushed");
        QTest::addColumn<QString>("taken");
        QTest::newRow("chat before media and file") << "S1a K1a M1 K2a C1 M2 E1a"
                                                    << "C1 M1 M2 S1a K1a K2a E1a";
        QTest::newRow("control keeps its order") << "K1a N1 M1 C1 X1 C2"
                                                 << "N1 C1 X1 C2 M1 K1a";
        QTest::newRow("two files in turn") << "S1a K1a E1a S1b K1b E1b"
                                           << "S1a K1a E1a S1b K1b E1b";
    }
    void order_across_lanes() {
        QFETCH(QString, pushed);
        QFETCH(QString, taken);
        FrameQueue q(8, 1 << 20);
        push_all(q, pushed);
        QCOMPARE(drain(q), taken);
    }

    void media_drops_oldest_when_behind_data() {
        QTest::addColumn<QString>("pushed");
        QTest::addColumn<QString>("taken");
        QTest::addColumn<int>("dropped");
        QTest::newRow("within bound") << "M1 M2 M3"
                                      << "M1 M2 M3" << 0;
        QTest::newRow("behind") << "M1 M2 M3 M4 M5"
                                << "M3 M4 M5" << 2;
        QTest::newRow("chat and file stay") << "C1 M1 K1a M2 C2 M3 K2a M4 C3"
                                            << "C1 C2 C3 M2 M3 M4 K1a K2a" << 1;
    }
    void media_drops_oldest_when_behind() {
        QFETCH(QString, pushed);
        QFETCH(QString, taken);
        QFETCH(int, dropped);
        FrameQueue q(3, 1 << 20);
        push_all(q, pushed);
        QCOMPARE(drain(q), taken);
        QCOMPARE(q.dropped_media(), static_cast<std::uint64_t>(dropped));
    }

    void file_cancel_discards_that_file_data() {
        QTest::addColumn<QString>("before"); // written before the cancel
        QTest::addColumn<QString>("pushed"); // still queued at the cancel
        QTest::addColumn<QString>("taken");  // what the writer takes after it
        QTest::addColumn<bool>("told");
        QTest::newRow("started: the peer is told") << "S1a"
                                                   << "K1a K2a C1 K3a"
                                                   << "C1 X" << true;
        QTest::newRow("start still queued: the cancel follows it") << ""
                                                                   << "K1b S1a K1a K2a E1a"
                                                                   << "K1b S1a X" << true;
        QTest::newRow("never queued: nothing goes") << ""
                                                    << ""
                                                    << "" << false;
        QTest::newRow("already ended: nothing goes") << "S1a E1a"
                                                     << ""
                                                     << "" << false;
        QTest::newRow("another file's frames stay") << "S1b K1b S1a"
                                                    << "K1a K2b E1b"
                                                    << "X K2b E1b" << true;
    }
    void file_cancel_discards_that_file() {
        QFETCH(QString, before);
        QFETCH(QString, pushed);
        QFETCH(QString, taken);
        QFETCH(bool, told);
        FrameQueue q(8, 1 << 20);
        push_all(q, before);
        drain(q);
        push_all(q, pushed);
        QCOMPARE(q.cancel_file(1, DataPacketType::FILE_CANCEL, "X"), told);
        // A cancelled file's later frames are refused, and a second cancel sends nothing more.
        if (!before.contains("E1a")) {
            QCOMPARE(q.push_file(1, DataPacketType::FILE_CHUNK, "late"), std::uint64_t{0});
        }
        QVERIFY(!q.cancel_file(1, DataPacketType::FILE_CANCEL, "X"));
        QCOMPARE(drain(q), taken);
        QCOMPARE(q.wait_cancel_written(1), told);
        QCOMPARE(q.wait_file_written(1), before.contains("E1a"));
        QVERIFY(q.wait_file_written(2));
    }

    // A file's thread waits while its lane is full and goes on once the writer takes a
    // frame; the window's chat is never held up meanwhile.
    void full_file_lane_waits_for_the_writer() {
        FrameQueue q(8, 4); // two frames of two bytes
        QVERIFY(q.push_file(1, DataPacketType::FILE_CHUNK, "K1") != 0);
        QVERIFY(q.push_file(1, DataPacketType::FILE_CHUNK, "K2") != 0);
        std::atomic<bool> entered{false};
        std::atomic<bool> started{false};
        std::jthread sender([&] {
            started = true;
            entered = q.push_file(1, DataPacketType::FILE_CHUNK, "K3") != 0;
        });
        QTRY_VERIFY(started.load());
        QVERIFY(q.push(DataPacketType::CHAT, "C1") != 0);
        QCOMPARE(q.queued(Lane::File), std::size_t{2});
        QVERIFY(!entered.load());
        QCOMPARE(take(q, 2), QStringLiteral("C1 K1"));
        QTRY_VERIFY(entered.load());
        QCOMPARE(take(q, 2), QStringLiteral("K2 K3"));
        QVERIFY(q.wait_file_written(1));
    }

    // Shutting the queue wakes each kind of waiter, and they all see the failure.
    // While the link below has no room, file frames stay queued and the other lanes go on;
    // a file frame held so is still cancelled, and the file goes on once there is room.
    void file_frames_wait_for_room_below() {
        FrameQueue q;
        push_all(q, "S1a K1a K2a");
        std::atomic<bool> room{false};
        std::atomic<int> asked{0};
        const auto may_go = [&] {
            ++asked;
            return room.load();
        };
        const auto next = [&] {
            const std::optional<FrameQueue::Item> item = q.pop(may_go, 1ms);
            q.written(*item);
            return QString::fromLatin1(item->payload);
        };
        {
            QString taken;
            std::jthread writer([&] {
                taken = next();
                taken += ' ' + next();
            });
            QTRY_VERIFY(asked.load() >= 3); // asked again and again while there is no room
            push_all(q, "C1 M1");
            writer.join();
            QCOMPARE(taken, QStringLiteral("C1 M1"));
        }
        QCOMPARE(q.queued(Lane::File), std::size_t{3});
        room = true;
        QCOMPARE(next(), QStringLiteral("S1a"));
        room = false;
        {
            QString taken;
            std::jthread writer([&] { taken = next(); });
            QTRY_VERIFY(asked.load() >= 6);
            QVERIFY(q.cancel_file(1, DataPacketType::FILE_CANCEL, "X1"));
            writer.join();
            QCOMPARE(taken, QStringLiteral("X1"));
        }
        QCOMPARE(q.queued(Lane::File), std::size_t{0});
    }

    void shut_wakes_every_waiter() {
        FrameQueue q(8, 1);
        QVERIFY(q.push_file(1, DataPacketType::FILE_CHUNK, "K1") != 0);
        const std::uint64_t chat = q.push(DataPacketType::CHAT, "C1");
        std::atomic<int> woken{0};
        std::atomic<bool> pushed{true};
        std::atomic<bool> file_written{true};
        std::atomic<bool> chat_written{true};
        {
            std::jthread pusher([&] {
                pushed = q.push_file(1, DataPacketType::FILE_CHUNK, "K2") != 0;
                ++woken;
            });
            std::jthread file_waiter([&] {
                file_written = q.wait_file_written(1);
                ++woken;
            });
            std::jthread chat_waiter([&] {
                chat_written = q.wait_written(chat, std::chrono::steady_clock::time_point::max());
                ++woken;
            });
            FrameQueue empty;
            std::atomic<bool> popped{true};
            std::jthread writer([&] {
                popped = empty.pop().has_value();
                ++woken;
            });
            empty.shut();
            q.shut(QStringLiteral("Broken pipe"));
            QTRY_COMPARE(woken.load(), 4);
            QVERIFY(!popped.load());
        }
        QVERIFY(!pushed.load() && !file_written.load() && !chat_written.load());
        QCOMPARE(q.shut_reason(), QStringLiteral("Broken pipe"));
        QCOMPARE(q.push(DataPacketType::CHAT, "C2"), std::uint64_t{0});
        QVERIFY(!q.pop().has_value());
    }
};

QUORVANE_TEST_MAIN(TestFrameQueue, QCoreApplication)
#include "test_frame_queue.moc"
