// Faults a running window must survive, over real loopback TCP: a peer that hangs up in the
// middle of a frame, a file or a call; frames that are damaged, sealed under another key or
// out of bounds; a Tor control port that goes away while the service is being published;
// a download folder that fills up (a real, small tmpfs) or is unmounted mid-file, and
// files announced larger than the folder's free space.
// After each fault the window goes on where it can, and closing it ends every thread.

#include "base/diag.h"
#include "media/media_payload.h"
#include "support/fake_control_port.h"
#include "support/window_support.h"
#include "transfer/spool_file.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QTimer>
#include <QtEndian>
#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

constexpr int LONG_WAIT = 60000; // ms; only ever reached when something is broken
constexpr qint64 CHUNK = 262144;

// How a bad-frame row spoils its sealed payload; RAW rows give the whole frame.
enum Damage { FOREIGN, SHORT, CUT, EMPTY, RAW };

// Set by main: the process has a mount namespace of its own, so the test may mount.
bool private_mounts = false;

media::MediaDevices camera_devices() {
    return {cameras_at({0}, 15), std::make_shared<ScriptedAudioBackend>()};
}

// Every file in folder, hidden ones included.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

QStringList spool_files(const QString& folder) {
    return entries(folder).filter(QRegularExpression(QStringLiteral("^\\.quorvane-.*\\.part$")));
}

// The log lines that frames of the peer can cause, in order.
QStringList frame_lines(const diag::Capture& log, qsizetype from) {
    QStringList out;
    const QStringList lines = log.lines();
    for (qsizetype i = from; i < lines.size(); ++i) {
        const QString& l = lines[i];
        if (l.startsWith("File ") || l.startsWith("FILE ") || l.startsWith("Socket receive")) {
            out << l;
        }
    }
    return out;
}

// Closing ends every thread the window started.
bool closes_cleanly(Quorvane& w) {
    w.close();
    bool ok = true;
    ok = ok && (!w.listener_thread || w.listener_thread->isFinished());
    ok = ok && (!w.media_streamer || w.media_streamer->isFinished());
    ok = ok && (!w.audio_playback || w.audio_playback->isFinished());
    ok = ok && (!w.server_listener || w.server_listener->isFinished());
    for (const auto& t : w.file_transfer_threads) {
        ok = ok && !t->isRunning();
    }
    return ok;
}

// A keyed window whose peer is the test: one raw loopback connection, the peer's session
// key, and frames written byte by byte.
struct RawPeer {
    QTemporaryDir outer;
    QString folder;
    Quorvane w;
    UniqueFd fd;
    CryptoHandler crypto;

    // small_window: the connection's buffers are tiny, so a peer that stops reading stalls
    // the window's sends at once and for good.
    explicit RawPeer(const QString& download_folder = {}, bool small_window = false,
                     media::MediaDevices devices = no_devices())
        : w(offline_endpoints(), std::move(devices)) {
        folder = download_folder.isEmpty() ? outer.path() + "/downloads" : download_folder;
        QDir().mkpath(folder);
        w.download_directory = folder;
        Listener listener;
        if (small_window) {
            const int bytes = 4096; // inherited by the accepted socket
            ::setsockopt(listener.fd.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        }
        struct {
            UniqueFd a;
            UniqueFd b;
        } pair{connect_to(listener.port), listener.accept()};
        window_side.reset(::fcntl(pair.a.get(), F_DUPFD_CLOEXEC, 0));
        if (small_window) { // and a fixed send buffer, which never grows to make room
            const int bytes = 4096;
            ::setsockopt(window_side.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        }
        auto mine = std::make_shared<AnonSocket>();
        mine->attach(std::move(pair.a));
        fd = std::move(pair.b);
        const timeval limit{30, 0}; // a frame that never comes fails the test, not the run
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        w.handle_incoming_connection(ConnectionHandoff(mine));
        crypto.derive_shared_secret(w.crypto->get_public_key_bytes());
        w.peer_pub_key_input->setPlainText(QString::fromUtf8(crypto.get_public_key_bytes()));
        QTest::mouseClick(w.key_exchange_button, Qt::LeftButton);
        // Read what the key exchange sent, so that hanging up later is a clean close and
        // not a reset over unread bytes.
        session_frames_read =
            receives(DataPacketType::NICKNAME) && receives(DataPacketType::FINGERPRINT);
    }
    bool session_frames_read = false;
    // The window's end of the connection, to see whether its sends would block.
    UniqueFd window_side;
    bool window_cannot_send() const {
        pollfd p{window_side.get(), POLLOUT, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    bool raw(const QByteArray& bytes) { return write_all(fd.get(), bytes); }
    static QByteArray frame(DataPacketType type, const QByteArray& payload) {
        return raw_frame(quint32(payload.size() + 1), quint8(type), payload);
    }
    bool sealed(DataPacketType type, const QByteArray& plain) {
        return raw(frame(type, crypto.encrypt(plain)));
    }
    // The window's next frame: its type byte and payload; nullopt at the end of the stream.
    std::optional<std::pair<quint8, QByteArray>> read_frame() {
        const QByteArray header = read_exact(fd.get(), 4);
        if (header.size() < 4) {
            return std::nullopt;
        }
        const quint32 length = qFromBigEndian<quint32>(header.constData());
        const QByteArray body = read_exact(fd.get(), length);
        if (length == 0 || body.size() < qsizetype(length)) {
            return std::nullopt;
        }
        return std::pair(quint8(body[0]), body.mid(1));
    }
    // Reads the window's frames until one of this type; false at the end of the stream.
    bool receives(DataPacketType wanted) {
        for (;;) {
            const auto f = read_frame();
            if (!f) {
                return false;
            }
            if (f->first == quint8(wanted)) {
                return true;
            }
        }
    }
    bool chat_arrived(const QString& text) {
        return QTest::qWaitFor([&] { return chat_lines(w).contains("Peer (Anonymous): " + text); },
                               LONG_WAIT);
    }
    // The window saw the connection end: its receive loop is gone.
    bool disconnect_seen() {
        return QTest::qWaitFor([&] { return !w.listener_thread; }, LONG_WAIT);
    }
    void hang_up() { fd.reset(); }
};

// A tmpfs of its own on a fresh folder, visible to this process alone; unmounted when it goes.
struct SmallDisk {
    QTemporaryDir base;
    QString path;
    bool mounted = false;

    explicit SmallDisk(const char* options) {
        path = base.path() + "/disk";
        QDir().mkpath(path);
        mount(options);
    }
    bool mount(const char* options) {
        mounted = ::mount("qvn-faults", QFile::encodeName(path).constData(), "tmpfs",
                          MS_NOSUID | MS_NODEV, options) == 0;
        return mounted;
    }
    void unmount() {
        if (mounted) {
            ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
            mounted = false;
        }
    }
    ~SmallDisk() { unmount(); }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
};

// Writes zeros into path until the file system is full.
void fill_up(const QString& path) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    const QByteArray block(65536, '\0');
    while (f.write(block) > 0) {
    }
    // What is left is less than a block: fill that too.
    while (f.write(block.left(512)) > 0) {
    }
    while (f.write(block.left(1)) > 0) {
    }
}

// A Tor control port that authenticates without a password and accepts the onion service,
// then goes away at a chosen point, as a tor that dies or restarts would.
class VanishingControlPort : public FakeControlPort {
public:
    static constexpr char SERVICE_ID[] = "zkyv6lggb3ijuwrqk3ucnbuqb5x5ebnb7nxh6lfjjpc3zhhwt6p5noqd";

    // Hangs up on receiving a command that starts with hang_up_at, before answering it or
    // (answered) right after; extra follows the ADD_ONION answer.
    VanishingControlPort(const QByteArray& hang_up_at, bool answered, const QByteArray& extra)
        : FakeControlPort([hang_up_at, answered, extra](const QByteArray& command) {
              const bool last = command.startsWith(hang_up_at);
              if (last && !answered) {
                  return ControlAnswer{{}, true};
              }
              return ControlAnswer{answer(command, extra), last};
          }) {}

private:
    static QByteArray answer(const QByteArray& command, const QByteArray& extra) {
        if (command.startsWith("PROTOCOLINFO")) {
            return "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n"
                   "250-VERSION Tor=\"0.4.9.1\"\r\n250 OK\r\n";
        }
        if (command.startsWith("ADD_ONION")) {
            return QByteArray("250-ServiceID=") + SERVICE_ID +
                   "\r\n250-PrivateKey=ED25519-V3:x\r\n250 OK\r\n" + extra;
        }
        if (command.startsWith("AUTHENTICATE") || command.startsWith("SETEVENTS") ||
            command.startsWith("DEL_ONION")) {
            return "250 OK\r\n";
        }
        return "510 Unrecognized command\r\n";
    }
};

} // namespace

class TestFaults : public QObject {
    Q_OBJECT

private slots:
    void init() { clear_settings(); }

    // --- A peer that knows the frames and nothing else ---

    // The peer writes and reads every frame by hand, never reconnects and knows none of this
    // window's extras: chat, files, cancels and the call still go both ways. The window's
    // pictures come in between the frames the peer waits for, and each opens and splits.
    void strict_peer_both_ways() {
        QTemporaryDir sources;
        MessageBoxCatcher received_box; // the "File Received" box of the peer's file
        RawPeer p({}, false, camera_devices());
        QVERIFY(p.session_frames_read);
        Quorvane& w = p.w;
        w.show();
        int pictures = 0;
        // A MEDIA payload of the window: it opens, splits and holds a picture.
        const auto is_picture = [&](const QByteArray& sealed) {
            const QByteArray plain = p.crypto.decrypt(sealed);
            const media::MediaSections m = media::split_media_payload(plain);
            return m.video && !media::decode_picture(*m.video).empty();
        };
        // The window's next frame that is not MEDIA; every MEDIA frame on the way must open.
        const auto next_besides_media = [&]() -> std::pair<quint8, QByteArray> {
            for (;;) {
                const auto f = p.read_frame();
                if (!f) {
                    return {0, {}};
                }
                if (f->first != quint8(DataPacketType::MEDIA) || !is_picture(f->second)) {
                    return *f; // a MEDIA frame here is not a picture, and fails
                }
                ++pictures;
            }
        };

        // The peer's own session frames, then chat both ways.
        QVERIFY(p.sealed(DataPacketType::NICKNAME, "Strict"));
        QVERIFY(p.sealed(DataPacketType::FINGERPRINT, p.crypto.get_fingerprint().toUtf8()));
        QTRY_COMPARE_WITH_TIMEOUT(w.peer_fp_display->text(), p.crypto.get_fingerprint(), LONG_WAIT);
        QVERIFY(p.sealed(DataPacketType::CHAT, "hello window"));
        QTRY_VERIFY_WITH_TIMEOUT(chat_lines(w).contains("Strict: hello window"), LONG_WAIT);
        w.chat_input->setText(QStringLiteral("hello peer"));
        QTest::keyClick(w.chat_input, Qt::Key_Return);
        auto f = next_besides_media();
        QCOMPARE(f.first, quint8(DataPacketType::CHAT));
        QCOMPARE(p.crypto.decrypt(f.second), QByteArray("hello peer"));

        // A file from the window: FILE_START "name|size", the sealed chunks, an empty FILE_END.
        QByteArray bytes(3 * CHUNK + 17, Qt::Uninitialized);
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            bytes[i] = char((i * 131 + i / 7) & 0xff);
        }
        const QString small = sources.path() + "/to peer.bin";
        {
            QFile out(small);
            QVERIFY(out.open(QIODevice::WriteOnly));
            QCOMPARE(out.write(bytes), bytes.size());
        }
        const auto send = [&](const QString& path) {
            w.selected_file_path = path;
            w.file_path_input->setText(path);
            w.send_file_button->setEnabled(true);
            QTest::mouseClick(w.send_file_button, Qt::LeftButton);
        };
        send(small);
        f = next_besides_media();
        QCOMPARE(f.first, quint8(DataPacketType::FILE_START));
        QCOMPARE(p.crypto.decrypt(f.second), "to peer.bin|" + QByteArray::number(bytes.size()));
        QByteArray got;
        for (f = next_besides_media(); f.first == quint8(DataPacketType::FILE_CHUNK);
             f = next_besides_media()) {
            got += p.crypto.decrypt(f.second);
        }
        QCOMPARE(f.first, quint8(DataPacketType::FILE_END));
        QVERIFY(f.second.isEmpty());
        QVERIFY(got == bytes);
        QTRY_COMPARE_WITH_TIMEOUT(status_of(w, 0), QStringLiteral("✅ Sent"), LONG_WAIT);

        // The window cancels its own file: FILE_CANCEL follows FILE_START, and no FILE_END.
        QFile big(sources.path() + "/big.bin");
        QVERIFY(big.open(QIODevice::WriteOnly));
        big.resize(2000 * CHUNK); // sparse; far from sent when the cancel comes
        big.close();
        send(big.fileName());
        f = next_besides_media();
        QCOMPARE(f.first, quint8(DataPacketType::FILE_START));
        QTRY_VERIFY_WITH_TIMEOUT(cancel_button(w, 1), LONG_WAIT);
        QTest::mouseClick(cancel_button(w, 1), Qt::LeftButton);
        for (f = next_besides_media(); f.first == quint8(DataPacketType::FILE_CHUNK);
             f = next_besides_media()) {
        }
        QCOMPARE(f.first, quint8(DataPacketType::FILE_CANCEL));
        QVERIFY(f.second.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(status_of(w, 1), QStringLiteral("🚫 Cancelled"), LONG_WAIT);

        // The peer cancels its file mid-way: the window's receive ends and leaves nothing.
        QVERIFY(p.sealed(DataPacketType::FILE_START, "halfway.bin|1048576"));
        QVERIFY(p.sealed(DataPacketType::FILE_CHUNK, QByteArray(CHUNK, 'h')));
        QTRY_COMPARE_WITH_TIMEOUT(w.receiving_file_bytes, CHUNK, LONG_WAIT);
        QVERIFY(p.raw(RawPeer::frame(DataPacketType::FILE_CANCEL, {})));
        QTRY_COMPARE_WITH_TIMEOUT(status_of(w, 2), QStringLiteral("🚫 Cancelled"), LONG_WAIT);
        QVERIFY(!w.receiving_file_spool);
        QCOMPARE(entries(p.folder), QStringList());

        // The call: a picture from the peer shows in the window's view.
        w.tabs->setCurrentIndex(1);
        const QByteArray jpeg =
            media::encode_picture(cv::Mat(240, 320, CV_8UC3, cv::Scalar(0, 0, 255)));
        QVERIFY(p.sealed(DataPacketType::MEDIA, media::build_media_payload({}, jpeg)));
        QTRY_VERIFY_WITH_TIMEOUT(!w.video_display->pixmap().isNull(), LONG_WAIT);
        // And the window's own pictures reach the peer, however few came in between so far.
        while (pictures == 0) {
            const auto m = p.read_frame();
            QVERIFY(m && m->first == quint8(DataPacketType::MEDIA) && is_picture(m->second));
            ++pictures;
        }

        // A whole file from the peer is saved.
        QVERIFY(p.sealed(DataPacketType::FILE_START, "from peer.txt|11"));
        QVERIFY(p.sealed(DataPacketType::FILE_CHUNK, "from "));
        QVERIFY(p.sealed(DataPacketType::FILE_CHUNK, "peer\n"));
        QVERIFY(p.sealed(DataPacketType::FILE_CHUNK, "!"));
        QVERIFY(p.raw(RawPeer::frame(DataPacketType::FILE_END, {})));
        QTRY_COMPARE_WITH_TIMEOUT(status_of(w, 3), QStringLiteral("✅ Received"), LONG_WAIT);
        QFile saved(p.folder + "/from peer.txt");
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("from peer\n!"));
        QVERIFY(closes_cleanly(w));
    }

    // --- The peer hangs up ---

    void peer_closes_mid_frame_data() {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray chat = RawPeer::frame(DataPacketType::CHAT, QByteArray(60, 'c'));
        const QByteArray chunk = RawPeer::frame(DataPacketType::FILE_CHUNK, QByteArray(CHUNK, 'k'));
        QTest::newRow("part of the length field") << chat.left(2);
        QTest::newRow("length field only") << chat.left(4);
        QTest::newRow("length and type") << chat.left(5);
        QTest::newRow("half a payload") << chat.left(5 + 30);
        QTest::newRow("half a large chunk") << chunk.left(chunk.size() / 2);
    }
    void peer_closes_mid_frame() {
        QFETCH(QByteArray, bytes);
        diag::Capture log;
        RawPeer p;
        QVERIFY(p.session_frames_read);
        QVERIFY(p.sealed(DataPacketType::CHAT, "before"));
        QVERIFY(p.chat_arrived("before"));
        const QStringList history = chat_lines(p.w);
        const QString status = p.w.status_label->text();
        const qsizetype mark = log.lines().size();
        QVERIFY(p.raw(bytes));
        p.hang_up();
        QVERIFY(p.disconnect_seen());
        QVERIFY(log.contains("SocketListener: Stopped"));
        // A partial frame is dropped without a trace; the window says the peer is gone,
        // ends the call and offers "1. Connect" again. The session key stays.
        QCOMPARE(frame_lines(log, mark), QStringList());
        QCOMPARE(chat_lines(p.w), history);
        QVERIFY(p.w.status_label->text() != status);
        QCOMPARE(p.w.status_label->text(), QStringLiteral("Status: ⚠️ Peer disconnected"));
        QVERIFY(!p.w.media_streamer && !p.w.audio_playback);
        QVERIFY(p.w.connect_button->isEnabled());
        QVERIFY(!p.w.key_exchange_button->isEnabled());
        QVERIFY(p.w.crypto->has_session_key());
        QCOMPARE(p.w.local_fp_display->text(), p.w.crypto->get_fingerprint());
        // A line typed now is not shown as sent: it waits, listed, for the session.
        p.w.chat_input->setText(QStringLiteral("still there?"));
        QTest::keyClick(p.w.chat_input, Qt::Key_Return);
        QCOMPARE(chat_lines(p.w), history);
        QCOMPARE(p.w.pending_chat_list->count(), 1);
        QVERIFY(p.w.pending_chat_list->item(0)->text().contains(QStringLiteral("still there?")));
        QVERIFY(closes_cleanly(p.w));
    }

    // The peer hangs up while its file comes in (the receiver's row) or while this side's
    // file goes out (the sender's row, with one waiting behind it).
    void peer_closes_mid_file_data() {
        QTest::addColumn<bool>("receiving");
        QTest::addColumn<bool>("inside_a_chunk");
        QTest::newRow("receiving, between chunks") << true << false;
        QTest::newRow("receiving, inside a chunk") << true << true;
        QTest::newRow("sending") << false << false;
    }
    void peer_closes_mid_file() {
        QFETCH(bool, receiving);
        QFETCH(bool, inside_a_chunk);
        QTemporaryDir sources;
        RawPeer p;
        QVERIFY(p.session_frames_read);
        if (receiving) {
            QVERIFY(p.sealed(DataPacketType::FILE_START, "report.pdf|1048576"));
            QVERIFY(p.sealed(DataPacketType::FILE_CHUNK, QByteArray(CHUNK, 'r')));
            QVERIFY(p.sealed(DataPacketType::FILE_CHUNK, QByteArray(CHUNK, 'r')));
            if (inside_a_chunk) {
                const QByteArray next = RawPeer::frame(DataPacketType::FILE_CHUNK,
                                                       p.crypto.encrypt(QByteArray(CHUNK, 'r')));
                QVERIFY(p.raw(next.left(next.size() / 2)));
            }
            QTRY_COMPARE_WITH_TIMEOUT(p.w.receiving_file_bytes, 2 * CHUNK, LONG_WAIT);
            QCOMPARE(spool_files(p.folder).size(), 1);
        } else {
            QFile big(sources.path() + "/outgoing.bin");
            QVERIFY(big.open(QIODevice::WriteOnly));
            big.resize(2000 * CHUNK); // sparse; far from sent when the peer hangs up
            big.close();
            p.w.selected_file_path = big.fileName();
            p.w.file_path_input->setText(big.fileName());
            p.w.send_file_button->setEnabled(true);
            QTest::mouseClick(p.w.send_file_button, Qt::LeftButton);
            QTest::mouseClick(p.w.send_file_button, Qt::LeftButton); // waits behind it
            QCOMPARE(status_of(p.w, 1), QStringLiteral("Queued"));
            QVERIFY(p.receives(DataPacketType::FILE_CHUNK));
        }
        p.hang_up();
        QVERIFY(p.disconnect_seen());
        QVERIFY2(
            p.w.status_label->text().startsWith(QStringLiteral("Status: ⚠️ Peer disconnected")),
            qPrintable(p.w.status_label->text()));
        QVERIFY(p.w.connect_button->isEnabled());
        QVERIFY(!p.w.send_file_button->isEnabled());
        const int rows = receiving ? 1 : 2;
        QCOMPARE(p.w.transfer_table->rowCount(), rows);
        for (int row = 0; row < rows; ++row) {
            QCOMPARE(status_of(p.w, row), QStringLiteral("⚠️ Interrupted"));
            QVERIFY(!p.w.transfer_table->cellWidget(row, 4)); // no Cancel button left
        }
        // Nothing of the file is left, not even its temporary file.
        QVERIFY(!p.w.receiving_file_spool);
        QCOMPARE(entries(p.folder), QStringList());
        QVERIFY(!p.w.sending_file_transfer && p.w.queued_file_transfers.empty());
        QVERIFY(closes_cleanly(p.w));
        for (int row = 0; row < rows; ++row) { // the sender's last report changed nothing
            QCOMPARE(status_of(p.w, row), QStringLiteral("⚠️ Interrupted"));
        }
    }

    void peer_drops_during_call_data() {
        QTest::addColumn<bool>("peer_window_closes"); // else only its connection is cut
        QTest::addColumn<QStringList>("sender_row");  // what b's sending row may end at
        // A closing window tells the peer to stop its file first; the end of the connection
        // may overtake that.
        QTest::newRow("peer window closes")
            << true << QStringList{"🚫 Cancelled", "⚠️ Interrupted"};
        QTest::newRow("peer connection cut") << false << QStringList{"⚠️ Interrupted"};
    }
    void peer_drops_during_call() {
        QFETCH(bool, peer_window_closes);
        QFETCH(QStringList, sender_row);
        diag::Capture log;
        QTemporaryDir folders;
        // Pictures go one way: two encoders starting at once inside the uninstrumented OpenCV
        // trip the race detector on its codec registry's first use.
        ConnectedWindows w(no_devices(), camera_devices());
        Quorvane& a = w.a;
        Quorvane& b = w.b;
        a.download_directory = folders.path();
        for (Quorvane* q : {&a, &b}) {
            q->show();
        }
        exchange_keys(a, b);
        QTRY_COMPARE_WITH_TIMEOUT(b.peer_fp_display->text(), a.crypto->get_fingerprint(),
                                  LONG_WAIT);
        for (Quorvane* q : {&a, &b}) {
            q->tabs->setCurrentIndex(1);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!a.video_display->pixmap().isNull(), LONG_WAIT);

        // A file from b to a is under way as well.
        QFile big(folders.path() + "/source.bin");
        QVERIFY(big.open(QIODevice::WriteOnly));
        big.resize(2000 * CHUNK); // sparse; far from sent when the fault comes
        big.close();
        const bool with_file = !sender_row.isEmpty();
        if (with_file) {
            b.selected_file_path = big.fileName();
            b.file_path_input->setText(big.fileName());
            b.send_file_button->setEnabled(true);
            QTest::mouseClick(b.send_file_button, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(a.receiving_file_bytes >= 2 * CHUNK, LONG_WAIT);
        }

        if (peer_window_closes) {
            QVERIFY(closes_cleanly(a));
        } else {
            a.current_peer_socket->close();
        }
        // b sees the loss at once: the call ends, its picture is cleared, its file's row ends.
        QTRY_VERIFY_WITH_TIMEOUT(!b.listener_thread, LONG_WAIT);
        QVERIFY2(
            b.status_label->text().startsWith(QStringLiteral("Status: ⚠️ Peer disconnected")),
            qPrintable(b.status_label->text()));
        QVERIFY(!b.media_streamer && !b.audio_playback);
        QVERIFY(b.video_display->pixmap().isNull());
        QCOMPARE(b.video_display->text(), QStringLiteral("Waiting for peer video stream..."));
        QVERIFY(!b.record_button->isEnabled());
        QVERIFY(b.connect_button->isEnabled());
        if (with_file) {
            QVERIFY2(sender_row.contains(status_of(b, 0)), qPrintable(status_of(b, 0)));
        }
        if (!peer_window_closes) {
            // a cut its own connection: it sees the end too, and its half-received file goes.
            QTRY_VERIFY_WITH_TIMEOUT(!a.listener_thread, LONG_WAIT);
            QCOMPARE(a.status_label->text(), QStringLiteral("Status: ⚠️ Peer disconnected"));
            QVERIFY(!a.media_streamer && !a.audio_playback);
            QVERIFY(a.video_display->pixmap().isNull());
            QCOMPARE(status_of(a, 0), QStringLiteral("⚠️ Interrupted"));
            QCOMPARE(entries(folders.path()), QStringList{"source.bin"});
        }
        // A line typed now is held, not shown as sent, and the input is free again.
        const QStringList history = chat_lines(b);
        b.chat_input->setText(QStringLiteral("anyone there?"));
        QTest::mouseClick(b.send_button, Qt::LeftButton);
        QCOMPARE(chat_lines(b), history);
        QCOMPARE(b.chat_input->text(), QString());
        QCOMPARE(b.pending_chat_list->count(), 1);
        QVERIFY(closes_cleanly(b));
        QVERIFY(closes_cleanly(a));
        // a's half-received file was abandoned: nothing of it is left.
        QCOMPARE(entries(folders.path()), QStringList{"source.bin"});
    }

    // The peer stops reading while this side sends a file and receives one: every send
    // blocks on the full connection, and closing the window must still end everything.
    void peer_stops_reading() {
        QTemporaryDir sources;
        RawPeer p({}, true);
        QVERIFY(p.session_frames_read);
        QVERIFY(p.sealed(DataPacketType::FILE_START, "incoming.bin|1048576"));
        QVERIFY(p.sealed(DataPacketType::FILE_CHUNK, QByteArray(CHUNK, 'i')));
        QTRY_COMPARE_WITH_TIMEOUT(p.w.receiving_file_bytes, CHUNK, LONG_WAIT);
        QFile big(sources.path() + "/outgoing.bin");
        QVERIFY(big.open(QIODevice::WriteOnly));
        big.resize(2000 * CHUNK); // sparse; far more than the connection holds
        big.close();
        p.w.selected_file_path = big.fileName();
        p.w.file_path_input->setText(big.fileName());
        p.w.send_file_button->setEnabled(true);
        QTest::mouseClick(p.w.send_file_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(p.window_cannot_send(), LONG_WAIT);
        QVERIFY(closes_cleanly(p.w));
        QCOMPARE(status_of(p.w, 0), QStringLiteral("🚫 Cancelled")); // the receive
        QCOMPARE(entries(p.folder), QStringList());
    }

    // Chat to a peer that reads nothing, with the connection full: the window's thread
    // goes on (its 10 ms timer keeps ticking while the peer still reads nothing), a line
    // is shown only once it went out, and every line arrives in order once the peer reads.
    void chat_to_a_peer_that_reads_nothing() {
        using namespace std::chrono_literals;
        RawPeer p({}, true);
        QVERIFY(p.session_frames_read);
        constexpr int LINES = 40;
        const auto line_text = [](int i) {
            return QStringLiteral("line %1 ").arg(i) + QString(3000, 'x');
        };
        std::atomic<bool> reading{false};
        std::atomic<bool> enough{false};
        int quiet_ticks = 0; // while the connection is full and the peer has read nothing
        QTimer tick;
        tick.setInterval(10);
        connect(&tick, &QTimer::timeout, this, [&] {
            if (!reading.load() && p.window_cannot_send()) {
                ++quiet_ticks;
            }
        });
        tick.start();
        QStringList received;
        std::thread peer([&] {
            // Reads once the window has shown that it goes on, or after a while: a window
            // whose send blocks wakes only when this reads.
            for (int i = 0; i < 300 && !enough.load(); ++i) {
                std::this_thread::sleep_for(10ms);
            }
            reading = true;
            while (received.size() < LINES) {
                const QByteArray header = read_exact(p.fd.get(), 4);
                if (header.size() < 4) {
                    return;
                }
                const QByteArray body =
                    read_exact(p.fd.get(), qFromBigEndian<quint32>(header.constData()));
                if (!body.isEmpty() && quint8(body[0]) == quint8(DataPacketType::CHAT)) {
                    received << QString::fromUtf8(p.crypto.decrypt(body.mid(1)));
                }
            }
        });
        for (int i = 0; i < LINES; ++i) {
            p.w.chat_input->setText(line_text(i));
            QTest::keyClick(p.w.chat_input, Qt::Key_Return);
            QVERIFY(p.w.chat_input->text().isEmpty()); // taken, not refused
        }
        const bool returned_before_reading = !reading.load();
        QTRY_VERIFY(quiet_ticks >= 20 || reading.load());
        const bool ticked_before_reading = quiet_ticks >= 20;
        // What has not gone out is not shown as sent.
        const bool last_shown_early = history_lines(p.w).last().contains(line_text(LINES - 1));
        enough = true;
        QTRY_VERIFY_WITH_TIMEOUT(history_lines(p.w).last().contains(line_text(LINES - 1)),
                                 LONG_WAIT);
        peer.join();
        QVERIFY2(returned_before_reading, "the sends waited for the peer to read");
        QVERIFY2(ticked_before_reading, "the window's thread stood still");
        QVERIFY(!last_shown_early);
        QCOMPARE(received.size(), LINES);
        for (int i = 0; i < LINES; ++i) {
            QCOMPARE(received[i], line_text(i));
        }
        QVERIFY(closes_cleanly(p.w));
    }

    // --- Frames that are damaged, foreign or out of bounds ---

    void bad_frames_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("damage");        // how the payload is spoilt, or RAW
        QTest::addColumn<QByteArray>("bytes");  // the whole frame, for RAW
        QTest::addColumn<bool>("notice");       // the red decryption notice in the chat
        QTest::addColumn<QStringList>("log");   // prefixes of the log lines it causes
        QTest::addColumn<bool>("goes_on");      // the next frame is still read
        QTest::addColumn<bool>("receive_open"); // a file receive is open when it comes
        struct Kind {
            DataPacketType type;
            const char* name;
            bool notice;
            QStringList log;
            bool receive_open;
        };
        const QList<Kind> kinds{
            {DataPacketType::CHAT, "CHAT", true, {}, false},
            {DataPacketType::MEDIA, "MEDIA", false, {}, false},
            {DataPacketType::NICKNAME, "NICKNAME", false, {}, false},
            {DataPacketType::FINGERPRINT, "FINGERPRINT", false, {}, false},
            {DataPacketType::FILE_START, "FILE_START", false, {"File start error: "}, false},
            {DataPacketType::FILE_CHUNK,
             "FILE_CHUNK",
             false,
             {"FILE CHUNK: Decryption error (skipping chunk): "},
             true},
        };
        const QList<std::pair<int, const char*>> damages{{FOREIGN, "sealed under another key"},
                                                         {SHORT, "shorter than nonce and tag"},
                                                         {CUT, "cut in the middle"},
                                                         {EMPTY, "empty"}};
        for (const Kind& k : kinds) {
            for (const auto& [damage, how] : damages) {
                QTest::addRow("%s %s", k.name, how) << int(k.type) << damage << QByteArray()
                                                    << k.notice << k.log << true << k.receive_open;
            }
        }
        const auto raw = [](const char* tag, const QByteArray& bytes, const QStringList& log,
                            bool goes_on) {
            QTest::newRow(tag) << 0 << int(RAW) << bytes << false << log << goes_on << false;
        };
        // The two empty types drop whatever payload they carry.
        raw("FILE_END with bytes", RawPeer::frame(DataPacketType::FILE_END, "junk"),
            {"FILE END: No active transfer"}, true);
        raw("FILE_CANCEL with bytes", RawPeer::frame(DataPacketType::FILE_CANCEL, "junk"),
            {"FILE CANCEL: Transfer cancelled by peer"}, true);
        raw("type 0", raw_frame(1 + 28, 0, QByteArray(28, 'x')), {}, true);
        raw("type 9", raw_frame(1 + 28, 9, QByteArray(28, 'x')), {}, true);
        raw("type 9, no payload", raw_frame(1, 9, {}), {}, true);
        // A length out of bounds ends the reading for good: the rest of the stream is never
        // looked at, so the frame after it does not arrive.
        raw("length 0", QByteArray(4, '\0'), {}, false);
        raw("length 104857601", raw_frame(104857601, 1, "x"), {}, false);
    }
    void bad_frames() {
        QFETCH(int, type);
        QFETCH(int, damage);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, notice);
        QFETCH(QStringList, log);
        QFETCH(bool, goes_on);
        QFETCH(bool, receive_open);
        diag::Capture capture;
        RawPeer p;
        QVERIFY(p.session_frames_read);
        if (damage != RAW) {
            const QByteArray text(64, 't');
            CryptoHandler stranger;
            stranger.derive_shared_secret(p.crypto.get_public_key_bytes());
            const QByteArray sealed = p.crypto.encrypt(text);
            const QByteArray payload = damage == FOREIGN ? stranger.encrypt(text)
                                       : damage == SHORT ? sealed.left(27)
                                       : damage == CUT   ? sealed.left(sealed.size() / 2)
                                                         : QByteArray();
            bytes = RawPeer::frame(DataPacketType(type), payload);
        }
        if (receive_open) {
            QVERIFY(p.sealed(DataPacketType::FILE_START, "open.bin|100"));
        }
        QVERIFY(p.sealed(DataPacketType::CHAT, "before"));
        QVERIFY(p.chat_arrived("before"));
        const QStringList history = chat_lines(p.w);
        const QString nickname = p.w.peer_nickname;
        const QString fingerprint = p.w.peer_fp_display->text();
        const int rows = p.w.transfer_table->rowCount();
        const qsizetype mark = capture.lines().size();

        QVERIFY(p.raw(bytes));
        QVERIFY(p.sealed(DataPacketType::CHAT, "after"));
        QStringList expected_history = history;
        if (goes_on) {
            QVERIFY(p.chat_arrived("after"));
            if (notice) {
                expected_history << QStringLiteral("--- Decryption error ---");
            }
            expected_history << QStringLiteral("Peer (Anonymous): after");
            QVERIFY(p.w.listener_thread->isRunning());
        } else {
            // The stream cannot be read on: the window takes it for a lost connection.
            QVERIFY(p.disconnect_seen());
            QVERIFY(capture.contains("SocketListener: Stopped"));
            QVERIFY2(p.w.status_label->text().startsWith(
                         QStringLiteral("Status: ⚠️ Peer disconnected: Frame length ")),
                     qPrintable(p.w.status_label->text()));
        }
        QCOMPARE(chat_lines(p.w), expected_history);
        const QStringList lines = frame_lines(capture, mark);
        QCOMPARE(lines.size(), log.size());
        for (qsizetype i = 0; i < log.size(); ++i) {
            QVERIFY2(lines[i].startsWith(log[i]), qPrintable(lines[i]));
        }
        // Nothing else changed: no nickname, fingerprint or row came from the frame.
        QCOMPARE(p.w.peer_nickname, nickname);
        QCOMPARE(p.w.peer_fp_display->text(), fingerprint);
        QCOMPARE(p.w.transfer_table->rowCount(), rows);
        if (receive_open) {
            QCOMPARE(p.w.receiving_file_bytes, qint64(0));
            QCOMPARE(status_of(p.w, 0), QStringLiteral("Receiving..."));
            QVERIFY(goes_on); // no row opens a receive before a length out of bounds
        }
        QVERIFY(p.w.video_display->pixmap().isNull());
        QVERIFY(closes_cleanly(p.w));
        QCOMPARE(entries(p.folder), QStringList());
    }

    // --- The Tor control port goes away while the service is published ---

    void control_port_lost_data() {
        QTest::addColumn<QByteArray>("hang_up_at");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("address");
        const QString lost = QStringLiteral("Tor closed the control connection");
        const QString refused = "Status: ❌ Tor connection failed: " + lost;
        const QString failed = "Status: ❌ Hidden service failed: " + lost;
        const QByteArray upload = QByteArray("650 HS_DESC UPLOAD ") +
                                  VanishingControlPort::SERVICE_ID + " UNKNOWN $AAAA\r\n";
        QTest::newRow("before authentication") << QByteArray("AUTHENTICATE") << false
                                               << QByteArray() << refused << "❌ Tor not available";
        QTest::newRow("before the ADD_ONION answer")
            << QByteArray("ADD_ONION") << false << QByteArray() << failed
            << "❌ Hidden service failed";
        QTest::newRow("waiting for the upload") << QByteArray("ADD_ONION") << true << QByteArray()
                                                << failed << "❌ Hidden service failed";
        QTest::newRow("after an upload started")
            << QByteArray("ADD_ONION") << true << upload << failed << "❌ Hidden service failed";
    }
    void control_port_lost() {
        QFETCH(QByteArray, hang_up_at);
        QFETCH(bool, answered);
        QFETCH(QByteArray, extra);
        QFETCH(QString, status);
        QFETCH(QString, address);
        Listener socks; // the probe finds a SOCKS port
        VanishingControlPort control(hang_up_at, answered, extra);
        NetworkEndpoints endpoints = offline_endpoints();
        endpoints.socks_port = socks.port;
        endpoints.control_port = control.port();
        Quorvane w(endpoints, no_devices()); // the constructor starts the publication
        QVERIFY(publication_ended(w));
        QCOMPARE(w.status_label->text(), status);
        QCOMPARE(w.my_onion_address_display->text(), address);
        QVERIFY(!w.server_listener);
        QCOMPARE(w.tor_service->get_onion_address(), std::nullopt);
        // The window still works without a service, and closes.
        QVERIFY(closes_cleanly(w));
        QVERIFY(!control.commands().join('\n').contains("DEL_ONION"));
    }

    // --- The download folder fills up or goes away ---

    void download_disk_faults_data() {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("tells_peer");
        QTest::addColumn<QByteArray>("options"); // of the tmpfs
        // Room for the file when it starts (free space is checked then); another program
        // fills the disk while it arrives.
        QTest::newRow("fills up mid-file")
            << 0 << "No space left on device" << true << QByteArray("size=20m,mode=0700");
        // Room enough for the whole file: only the folder's disappearance can fail it.
        QTest::newRow("unmounted mid-file")
            << 2 << "No such file or directory" << false << QByteArray("size=20m,mode=0700");
    }
    void download_disk_faults() {
        QFETCH(int, fault);
        QFETCH(QString, error);
        QFETCH(bool, tells_peer);
        QFETCH(QByteArray, options);
        if (!private_mounts) {
            QSKIP("needs root and a mount namespace of its own for a small tmpfs");
        }
        diag::Capture log;
        MessageBoxCatcher box;
        SmallDisk disk(options.constData());
        QVERIFY(disk.mounted);
        const QString folder = disk.path;
        {
            QFile keep(folder + "/keep.txt"); // something the user had there already
            QVERIFY(keep.open(QIODevice::WriteOnly));
            keep.write("mine");
        }
        RawPeer p(folder);
        QVERIFY(p.session_frames_read);
        QVERIFY(p.sealed(DataPacketType::FILE_START, "victim.bin|2097152"));
        if (fault == 0) {
            QTRY_VERIFY_WITH_TIMEOUT(p.w.receiving_file_spool, LONG_WAIT);
            fill_up(folder + "/filler.bin");
        }
        for (int i = 0; i < 8; ++i) {
            if (i == 2 && fault == 2) {
                QTRY_COMPARE_WITH_TIMEOUT(p.w.receiving_file_bytes, 2 * CHUNK, LONG_WAIT);
                disk.unmount();
            }
            QVERIFY(p.sealed(DataPacketType::FILE_CHUNK, QByteArray(CHUNK, 'v')));
        }
        QVERIFY(p.raw(RawPeer::frame(DataPacketType::FILE_END, {})));
        QTRY_COMPARE_WITH_TIMEOUT(status_of(p.w, 0), "❌ Error: " + error, LONG_WAIT);
        QCOMPARE(p.w.status_label->text(), "Status: ❌ File save failed: " + error);
        QVERIFY(!p.w.receiving_file_spool);
        QVERIFY(!box.seen);
        if (tells_peer) {
            QVERIFY(log.contains("File chunk error: " + error));
            QVERIFY(p.receives(DataPacketType::FILE_CANCEL));
        } else {
            QVERIFY(log.contains("File end error: " + error));
        }
        // Nothing else was lost: the folder holds what it held, no temporary file, no part
        // of the file under its name.
        if (fault == 2) {
            QCOMPARE(entries(folder), QStringList()); // the folder the tmpfs covered
            QVERIFY(disk.mount(options.constData()));
        } else {
            QCOMPARE(entries(folder), (QStringList{"filler.bin", "keep.txt"}));
            QFile keep(folder + "/keep.txt");
            QVERIFY(keep.open(QIODevice::ReadOnly));
            QCOMPARE(keep.readAll(), QByteArray("mine"));
            QFile::remove(folder + "/filler.bin"); // the user makes room
        }
        // The program goes on: the next file arrives in the restored folder.
        QVERIFY(p.sealed(DataPacketType::FILE_START, "after.txt|2"));
        QVERIFY(p.sealed(DataPacketType::FILE_CHUNK, "ok"));
        QVERIFY(p.raw(RawPeer::frame(DataPacketType::FILE_END, {})));
        QTRY_COMPARE_WITH_TIMEOUT(status_of(p.w, 1), QStringLiteral("✅ Received"), LONG_WAIT);
        QFile after(folder + "/after.txt");
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(after.readAll(), QByteArray("ok"));
        QVERIFY(spool_files(folder).isEmpty());
        QVERIFY(closes_cleanly(p.w));
    }

    // A file is refused at FILE_START unless the download folder's file system has room
    // for it and 16 MiB to spare.
    void free_space_at_file_start_data() {
        QTest::addColumn<QByteArray>("options"); // of the tmpfs
        QTest::addColumn<bool>("fill");          // the disk is full before the file starts
        QTest::addColumn<bool>("relative");      // size is added to free space less the reserve
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("accepted");
        const QByteArray small("size=20m,mode=0700");
        QTest::newRow("room for it and the reserve") << small << false << true << qint64(0) << true;
        QTest::newRow("one byte too many") << small << false << true << qint64(1) << false;
        QTest::newRow("full disk") << small << true << false << qint64(2097152) << false;
        // A tmpfs reserves no memory for its size: a large one costs nothing empty.
        QTest::newRow("above 4 GiB, room for it")
            << QByteArray("size=6g,mode=0700") << false << false << qint64(5368709120) << true;
        QTest::newRow("above 4 GiB, no room")
            << small << false << false << qint64(5368709120) << false;
    }
    void free_space_at_file_start() {
        QFETCH(QByteArray, options);
        QFETCH(bool, fill);
        QFETCH(bool, relative);
        QFETCH(qint64, size);
        QFETCH(bool, accepted);
        if (!private_mounts) {
            QSKIP("needs root and a mount namespace of its own for a small tmpfs");
        }
        diag::Capture log;
        SmallDisk disk(options.constData());
        QVERIFY(disk.mounted);
        if (fill) {
            fill_up(disk.path + "/filler.bin");
        }
        const qint64 free = QStorageInfo(disk.path).bytesAvailable();
        if (relative) {
            size += free - transfer::FREE_SPACE_RESERVE;
        }
        RawPeer p(disk.path);
        QVERIFY(p.session_frames_read);
        QVERIFY(p.sealed(DataPacketType::FILE_START, "big.iso|" + QByteArray::number(size)));
        QTRY_COMPARE_WITH_TIMEOUT(p.w.transfer_table->rowCount(), 1, LONG_WAIT);
        const QString mb = QString::number(double(size) / 1048576, 'f', 2) + " MB";
        QCOMPARE(p.w.transfer_table->item(0, 1)->text(), mb);
        if (!accepted) {
            const QString error =
                QStringLiteral("Not enough free space: %1 needed and 16.00 MB kept free, %2 MB "
                               "available")
                    .arg(mb, QString::number(double(free) / 1048576, 'f', 2));
            QCOMPARE(status_of(p.w, 0), "❌ Error: " + error);
            QCOMPARE(p.w.status_label->text(), "Status: ❌ File save failed: " + error);
            QVERIFY(log.contains("FILE START: Cannot save big.iso: " + error));
            QVERIFY(!p.w.receiving_file_spool);
            QVERIFY(p.receives(DataPacketType::FILE_CANCEL));
            QCOMPARE(spool_files(disk.path), QStringList());
            QVERIFY(closes_cleanly(p.w));
            return;
        }
        QCOMPARE(status_of(p.w, 0), QStringLiteral("Receiving..."));
        QVERIFY(p.w.receiving_file_spool);
        QVERIFY(p.sealed(DataPacketType::FILE_CHUNK, QByteArray(1048576, 'b')));
        QTRY_COMPARE_WITH_TIMEOUT(p.w.receiving_file_bytes, qint64(1048576), LONG_WAIT);
        const int percent = int(1048576.0 / double(size) * 100);
        QVERIFY(
            percent % 10 != 0 ||
            log.contains(QStringLiteral("FILE CHUNK: 1048576/%1 (%2%)").arg(size).arg(percent)));
        auto* bar = qobject_cast<QProgressBar*>(p.w.transfer_table->cellWidget(0, 3));
        QVERIFY(bar);
        QCOMPARE(bar->value(), percent);
        QVERIFY(closes_cleanly(p.w));
        QCOMPARE(spool_files(disk.path), QStringList());
    }
};

int main(int argc, char** argv) {
    // Before any thread: a mount namespace of this process's own, so that the tmpfs the
    // disk tests mount is seen by nobody else and goes away with the process.
    private_mounts = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                     ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    testing_support::isolate_environment();
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestFaults tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "test_faults.moc"
