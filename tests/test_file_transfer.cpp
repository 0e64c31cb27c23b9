// File transfer on real windows joined over loopback TCP: the File Share tab and its
// dialogs, the sender with its pacing, progress and queue, the receiver with its spool
// file, safe names and free-name search, cancellation both ways, failures while saving,
// and closing a window in the middle of a transfer. A scripted peer (a real AnonSocket
// and CryptoHandler driven by the test) sends the frames a well-behaved sender never would.

#include "base/diag.h"
#include "support/window_support.h"
#include "transfer/file_protocol.h"
#include "transfer/spool_file.h"

#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QThread>
#include <csignal>
#include <functional>
#include <limits>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace testing_support;

#if defined(__SANITIZE_THREAD__)
// In the burst of thousands of files the receive thread reads far ahead of the window, and
// the race detector must remember that far back to name where a payload was filled: the
// suppression of the payload hand-over (ordered by Qt's event-queue lock, which the
// detector cannot see) matches on that name.
extern "C" const char* __tsan_default_options() {
    // The ThreadSanitizer runtime calls this function by name at start-up when the program defines
    // it, so the setting applies even when TSAN_OPTIONS is not set in the environment.
    return "history_size=7";
}
#endif

namespace {

// File sizes below are written as multiples of this, so the number of chunks and the percentage
// after each one can be worked out. It is 262144 bytes: the three-chunk file in send_failures is
// logged as 786432 bytes, and one chunk shows as 0.25 MB.
constexpr qint64 CHUNK = transfer::CHUNK_SIZE;
constexpr int LONG_WAIT = 60000; // ms; only ever reached when something is broken

// Closes every modal message box while alive and keeps what each one said.
struct BoxCloser {
    // The lambda captures this, but the timer is a member and is also the context object, so the
    // connection ends with the struct and no tick can reach a dead BoxCloser.
    QTimer timer;
    QStringList titles;
    QStringList texts;

    BoxCloser() {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            // The cast lets other modal widgets through untouched, file dialogs among them. One
            // box is handled per tick; if boxes are stacked, the one below becomes the active
            // modal widget and is closed on a later tick.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                // Title and text are copied before done(), because closing a box may lead to its
                // deletion. Both lists grow together, so the same index in titles and texts
                // belongs to the same box.
                titles << box->windowTitle();
                texts << box->text();
                box->done(QMessageBox::Ok);
            }
        });
        timer.start();
    }
};

// Answers the next file dialog with act, keeping its title, mode and start folder.
struct FileDialogDriver {
    QTimer timer;
    QString title;
    QFileDialog::FileMode mode = QFileDialog::AnyFile;
    QString start_folder;
    // Stays false when no file dialog came up, which lets a test tell a dialog that was answered
    // from one that was not opened at all.
    bool seen = false;

    // The timer must already be running when the dialog opens, because a modal dialog blocks its
    // caller in a nested event loop and the tick is what gets in there. The timer is not stopped
    // after a hit: while a file dialog stays the active modal widget, act runs again on the next
    // tick and the fields are written again.
    explicit FileDialogDriver(std::function<void(QFileDialog*)> act) {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this, act] {
            // This finds the dialog only when Qt draws it itself. A native platform dialog is no
            // QWidget, would not be the active modal widget, and would leave the test waiting in
            // it.
            if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                seen = true;
                title = d->windowTitle();
                mode = d->fileMode();
                start_folder = d->directory().absolutePath();
                // Called last, after the fields are filled, because act closes the dialog and d
                // may not be usable afterwards.
                act(d);
            }
        });
        timer.start();
    }
    // Returning by value works because the object is built directly in the caller's variable.
    // QTimer can be neither copied nor moved, and the connected lambda holds this, so a real copy
    // would not compile and a moved object would leave that pointer stale.
    static FileDialogDriver choosing(const QString& path) {
        return FileDialogDriver([path](QFileDialog* d) {
            // What a user types into the name field; selectFile alone leaves the field as
            // it is while it has the focus.
            d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(path);
            // QFileDialog::accept is protected, so it is called by name through the meta-object
            // system. Accepting by way of the dialog keeps its own checks of the typed name in
            // play.
            QMetaObject::invokeMethod(d, "accept");
        });
    }
    static FileDialogDriver cancelling() {
        return FileDialogDriver([](QFileDialog* d) { d->reject(); });
    }
};

// Every entry of a folder, hidden ones included.
QStringList entries(const QString& folder) {
    // Hidden is needed to see a spool's temporary file and saved dot names, and System to see
    // dangling links and named pipes, which entryList leaves out otherwise. A folder that does not
    // exist gives an empty list, the same as an empty folder, so a test that must tell them apart
    // has to check for existence first.
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                               QDir::NoDotAndDotDot);
    // A plain string sort gives one fixed order, so callers can compare the result with a literal
    // list whatever order the directory was read in.
    names.sort();
    return names;
}

// Picks out names that carry both the prefix and the suffix of a spool's temporary file. Comparing
// this with entries() shows whether a folder holds anything besides an unfinished receive.
QStringList temp_files(const QString& folder) {
    QStringList out;
    for (const QString& name : entries(folder)) {
        if (name.startsWith(QLatin1String(transfer::SpoolFile::TEMP_PREFIX)) &&
            name.endsWith(QLatin1String(transfer::SpoolFile::TEMP_SUFFIX))) {
            out << name;
        }
    }
    return out;
}

// The QtTest macros return from the function they stand in, so a failure here is recorded but the
// calling test goes on to its next statement. The same macros are why the helper has to return
// void.
void write_file(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

QByteArray read_file(const QString& path) {
    QFile f(path);
    // A file that cannot be opened reads as empty, so comparing with non-empty bytes also proves
    // the file exists. A comparison with an empty array would not.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A file of size bytes: seeded random bytes when the content is compared, else a sparse
// file (fast to make, read as zeros).
QString make_file(const QString& folder, const QString& name, qint64 size, bool random = true) {
    const QString path = QDir(folder).filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        // The empty path stands for a file that could not be created; callers use the result
        // without checking, so such a failure shows up in the send that follows.
        return {};
    }
    if (!random) {
        // Growing an empty file by resize leaves a hole, so a file of many chunks costs next to no
        // time or disk space.
        f.resize(size);
        return path;
    }
    // The seed is the size, which makes the content repeatable from run to run. It also means that
    // two files of equal size are byte for byte the same, so files whose hashes must tell them
    // apart need different sizes, as first.bin and second.bin have in one_file_in_flight.
    QRandomGenerator gen(static_cast<quint32>(size));
    QByteArray block(1048576, Qt::Uninitialized);
    // Each round refills the whole block but writes only the n bytes still owed. For 101 chunks,
    // 26476544 bytes, that is 25 full blocks of 1048576 and a last write of 262144. A size of 0
    // skips the loop and leaves an empty file.
    for (qint64 left = size; left > 0;) {
        const qint64 n = std::min<qint64>(left, block.size());
        // fillRange counts in 32-bit words, hence the division by 4. The block length is a
        // multiple of 4, so no byte of it stays uninitialised.
        gen.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        f.write(block.constData(), n);
        left -= n;
    }
    return path;
}

QPushButton* cancel_button(const Quorvane& w, int row) {
    // Column 4 is "Actions". The result is null when the cell holds no button, so code that clicks
    // it must know the row is still running.
    return qobject_cast<QPushButton*>(w.transfer_table->cellWidget(row, 4));
}
QProgressBar* bar_of(const Quorvane& w, int row) {
    // Column 3 is "Progress".
    return qobject_cast<QProgressBar*>(w.transfer_table->cellWidget(row, 3));
}

// The cancel button's cell is emptied with deleteLater; let that happen before looking.
bool has_cancel_button(const Quorvane& w, int row) {
    // A null receiver means every object of this thread with a pending deferred delete. The flush
    // therefore reaches beyond the table, and pointers to widgets already marked for deletion must
    // not be used after this call.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return cancel_button(w, row) != nullptr;
}

// While alive, the process creates files under this umask.
struct ProcessUmask {
    mode_t old_mask;
    // umask() sets the new mask and returns the old one in a single call. The mask belongs to the
    // process, so files created on other threads are covered as well.
    explicit ProcessUmask(mode_t mask) : old_mask(::umask(mask)) {}
    ~ProcessUmask() { ::umask(old_mask); }
    // A copy would put the old mask back when it is destroyed, while the original still expects
    // its own mask to hold.
    ProcessUmask(const ProcessUmask&) = delete;
    ProcessUmask& operator=(const ProcessUmask&) = delete;
};

int permission_bits(const QString& path) {
    struct stat st {};
    // The mask 07777 keeps the set-id and sticky bits beside the nine permission bits, so
    // comparing with 0600 also proves those are clear. A failed stat gives -1, which no mode can
    // equal.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// "Cancel" buttons the table would draw now, whether or not a cell still holds them.
int shown_cancel_buttons(const Quorvane& w) {
    int n = 0;
    // The search covers all descendants of the table, so a button that has left its cell but still
    // waits for its deferred deletion is counted too, as long as it has not been hidden. Looking
    // at the cells alone would miss it.
    for (const QPushButton* b : w.transfer_table->findChildren<QPushButton*>()) {
        // isVisibleTo asks whether the button would show if the table did, so the count does not
        // depend on the table's tab being the current one. The condition is a bool and adds 0 or
        // 1.
        n += b->text() == QStringLiteral("Cancel") && b->isVisibleTo(w.transfer_table);
    }
    return n;
}

// The "File Received" boxes on screen now.
QList<QMessageBox*> file_received_boxes() {
    QList<QMessageBox*> boxes;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        // Boxes are looked for among the top-level widgets rather than as the active modal widget,
        // so several at once are all counted. The visibility test drops a box that is closed but
        // not yet deleted.
        auto* box = qobject_cast<QMessageBox*>(top);
        if (box && box->isVisible() && box->windowTitle() == QStringLiteral("File Received")) {
            boxes << box;
        }
    }
    return boxes;
}

// Two windows over loopback with a session key, each with a download folder of its own.
// A file is chosen first, so the key exchange enables "🚀 Send Encrypted".
struct Session {
    // Members are destroyed in reverse order, so the folders are declared before the windows: the
    // windows, and any transfer still using a file in these folders, are gone before the folders
    // are removed.
    QTemporaryDir folder_a;
    QTemporaryDir folder_b;
    QTemporaryDir sources;
    ConnectedWindows w;
    // These refer to the windows inside w and so have to be declared after it.
    Quorvane& a = w.a;
    Quorvane& b = w.b;

    Session() {
        for (Quorvane* q : {&a, &b}) {
            q->selected_file_path = QStringLiteral("chosen later");
        }
        // Set before a file can arrive. A window without a stored setting saves into the home
        // folder, as tab_layout shows, and a test would then write its files there.
        a.download_directory = folder_a.path();
        b.download_directory = folder_b.path();
        exchange_keys(a, b);
    }
    // Both sides have seen the other's fingerprint: the session frames are through.
    bool ready() {
        // Each window must show the fingerprint that the other one computes for itself, so the
        // condition covers both directions of the connection. qWaitFor keeps the event loop
        // running, which the windows need to handle the frames.
        return QTest::qWaitFor([this] {
            return a.peer_fp_display->text() == b.crypto->get_fingerprint() &&
                   b.peer_fp_display->text() == a.crypto->get_fingerprint();
        });
    }
    // Chooses path on a and presses "🚀 Send Encrypted".
    void send_from_a(const QString& path) {
        // The path is set directly, past browse_file_to_send and its checks. A test can therefore
        // hand the send step a path the dialog would have refused, such as a folder or a file that
        // is gone.
        a.selected_file_path = path;
        a.file_path_input->setText(path);
        // A click on a disabled button does nothing, so this relies on the key exchange having
        // enabled it; tests call ready() first.
        QTest::mouseClick(a.send_file_button, Qt::LeftButton);
    }
};

// A window whose peer is the test itself: a real connection and session key, frames
// written and read by hand.
struct ScriptedPeer {
    // The download folder sits one level inside this one, so a received name that climbed out of
    // it by one level would leave a visible entry here. received_names checks that "downloads"
    // stays the single entry.
    QTemporaryDir outer;
    QString folder;
    Quorvane w{offline_endpoints()};
    std::shared_ptr<AnonSocket> peer =
        std::make_shared<AnonSocket>(QStringLiteral("127.0.0.1"), 0, std::chrono::seconds(30));
    CryptoHandler crypto;

    ScriptedPeer() {
        folder = QDir(outer.path()).filePath(QStringLiteral("downloads"));
        QDir().mkpath(folder);
        // The folder is set before the connection is handed over, so no frame can find the window
        // still pointing at the home folder.
        w.download_directory = folder;
        TcpPair pair;
        auto mine = std::make_shared<AnonSocket>();
        mine->attach(std::move(pair.a));
        peer->attach(std::move(pair.b));
        peer->_configure_socket_for_large_transfers(); // read time-out: a missing frame fails
        w.handle_incoming_connection(ConnectionHandoff(mine));
        // Both ends derive the secret from the other's public key: the peer reads the window's key
        // straight from its handler, while the window gets the peer's through the input field and
        // the button, as a user would enter it. Without the matching secret the window could not
        // open what start() and chunk() seal.
        crypto.derive_shared_secret(w.crypto->get_public_key_bytes());
        w.peer_pub_key_input->setPlainText(QString::fromUtf8(crypto.get_public_key_bytes()));
        QTest::mouseClick(w.key_exchange_button, Qt::LeftButton);
    }
    // The NICKNAME and FINGERPRINT frames of the key exchange, then nothing else.
    bool session_frames_read() {
        // The && fixes the order in which the frames are read. Tests call this first because
        // next_type() returns whatever frame comes next; if these two were still unread, a later
        // check for FILE_CANCEL or CHAT would meet NICKNAME instead.
        return next_type() == DataPacketType::NICKNAME &&
               next_type() == DataPacketType::FINGERPRINT;
    }
    std::optional<DataPacketType> next_type() {
        const std::optional<Frame> f = peer->receive_data();
        // No value means receive_data gave no frame. Comparing the result with a wanted type then
        // fails the check like a wrong type would.
        return f ? std::optional(f->type) : std::nullopt;
    }
    void start(const QByteArray& text) {
        // The text goes out as given, without format_file_start, so a test can announce malformed
        // sizes, extra separators and names that are not text.
        peer->send_data(crypto.encrypt(text), DataPacketType::FILE_START);
    }
    void chunk(const QByteArray& bytes) {
        peer->send_data(crypto.encrypt(bytes), DataPacketType::FILE_CHUNK);
    }
    // FILE_END and FILE_CANCEL travel with an empty payload and unsealed, unlike the start and
    // chunk frames. They name no file, so the receiver can only apply them to the transfer it has
    // open.
    void end() { peer->send_data({}, DataPacketType::FILE_END); }
    void cancel() { peer->send_data({}, DataPacketType::FILE_CANCEL); }
    // Waits until the window has logged a line starting with prefix.
    static bool logged(const diag::Capture& log, const QString& prefix) {
        // The search covers everything captured so far, so a prefix that was logged earlier in the
        // test satisfies the wait at once. Pick a prefix that has not appeared yet when the wait
        // is meant to mark a new event.
        return QTest::qWaitFor([&] { return !log.starting_with(prefix).isEmpty(); }, LONG_WAIT);
    }
    // Plain joining keeps the folder text exactly as the window has it, so the result can also be
    // compared with the path in its "Saved to" log line.
    QString path(const QString& name) const { return folder + "/" + name; }
};

// While alive, files of this process cannot grow past bytes: writes then fail the way
// they do on a full disk, without touching any real file system.
struct FileSizeLimit {
    rlimit old_limit{};
    void (*old_handler)(int) = nullptr;
    explicit FileSizeLimit(rlim_t bytes) {
        // Writing past the limit raises SIGXFSZ, whose default action ends the process. With the
        // signal ignored, the write fails with EFBIG instead, which reads "File too large". It is
        // ignored before the limit is lowered so that no write falls between the two.
        old_handler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_limit);
        rlimit small = old_limit;
        // Only the soft limit goes down. The hard limit stays where it was, since a process
        // without privileges could not raise it again in the destructor.
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    // Undone in reverse order: the limit is lifted while the signal is still ignored, so no moment
    // is left in which a large write could end the process.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        std::signal(SIGXFSZ, old_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
};

// One row of the free-name search, used twice: directly by free_name_search and through a real
// receive by name_collisions. The two can end in different names, because a received name is first
// made into a safe one and the direct call takes it as it is.
struct CollisionCase {
    const char* tag;
    QStringList existing; // "name" a file, "name/" a folder, "name@" a dangling link
    QString incoming;
    QString saved;
    // What the window saves a received file as, when its safe name differs from incoming.
    QString received_as = {};
};

// The number goes before the last extension: "archive.tar.gz" splits into "archive.tar" and ".gz"
// and becomes "archive.tar_1.gz". Dots at the very front start no extension, so ".profile" becomes
// ".profile_1". Received, that name is "_.profile", whose dot is no longer at the front; if it is
// taken, "_" and ".profile" are split and give "__1.profile".
QList<CollisionCase> collision_cases() {
    return {
        {"free name", {}, "report.pdf", "report.pdf"},
        {"two taken", {"report.pdf", "report_1.pdf"}, "report.pdf", "report_2.pdf"},
        {"double extension", {"archive.tar.gz"}, "archive.tar.gz", "archive.tar_1.gz"},
        // A received dot name is saved visible: it neither takes nor replaces a dot file.
        {"dot file", {".profile"}, ".profile", ".profile_1", "_.profile"},
        {"visible dot name taken",
         {".profile", "_.profile"},
         ".profile",
         ".profile_1",
         "__1.profile"},
        {"no extension", {"README"}, "README", "README_1"},
        {"dots only before", {"..hidden"}, "..hidden", "..hidden_1", "_..hidden"},
        {"folder in the way", {"data.bin/"}, "data.bin", "data_1.bin"},
        {"dangling link in the way", {"notes.txt@"}, "notes.txt", "notes_1.txt"},
    };
}

void add_collision_rows() {
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("incoming");
    QTest::addColumn<QString>("saved");
    QTest::addColumn<QString>("received_as");
    // An empty received_as stands for "same as saved", so just the rows where the two differ have
    // to spell it out.
    for (const CollisionCase& c : collision_cases()) {
        QTest::newRow(c.tag) << c.existing << c.incoming << c.saved
                             << (c.received_as.isEmpty() ? c.saved : c.received_as);
    }
}

// Makes the entries of a collision case.
void make_existing(const QString& folder, const QStringList& existing) {
    for (const QString& e : existing) {
        if (e.endsWith('/')) {
            // chopped(1) removes the marker character, leaving the real entry name.
            QDir(folder).mkdir(e.chopped(1));
        } else if (e.endsWith('@')) {
            // QFile::link takes the target first and the link second. The target "nowhere" is not
            // created, so an existence check that follows links would call the name free although
            // the link occupies it.
            QFile::link(QDir(folder).filePath(QStringLiteral("nowhere")),
                        QDir(folder).filePath(e.chopped(1)));
        } else {
            write_file(QDir(folder).filePath(e), "old");
        }
    }
}

// The counterpart of make_existing, run after a save with the same list. It checks that each entry
// still has its kind, and files their old content, so a save that replaced or wrote into an
// existing entry is caught.
void check_existing_intact(const QString& folder, const QStringList& existing) {
    for (const QString& e : existing) {
        const bool marked = e.endsWith('/') || e.endsWith('@');
        const QFileInfo info(QDir(folder).filePath(marked ? e.chopped(1) : e));
        if (e.endsWith('/')) {
            QVERIFY(info.isDir());
        } else if (e.endsWith('@')) {
            QVERIFY(info.isSymLink());
            // Opening a dangling link for writing creates its target. A "nowhere" that now exists
            // would mean the new file had been written through the link.
            QVERIFY(!QFileInfo::exists(QDir(folder).filePath(QStringLiteral("nowhere"))));
        } else {
            QCOMPARE(read_file(info.filePath()), QByteArray("old"));
        }
    }
}

QByteArray utf8(const char16_t* text) {
    // Going through UTF-16 literals lets the rows name invisible characters by their code point.
    // Characters beyond 16 bits work too: U+E0041 is stored as a surrogate pair and comes out as
    // one four-byte UTF-8 sequence.
    return QString::fromUtf16(text).toUtf8();
}

// Received names and what is saved; bytes because some are not valid C strings.
void add_name_rows() {
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QString>("saved");
    // Taken from the library's constant, so the rows state that a name is replaced as a whole
    // without fixing what it is replaced with.
    const QString fallback = QString::fromLatin1(transfer::FALLBACK_FILE_NAME);
    QTest::newRow("plain") << QByteArray("notes.txt") << "notes.txt";
    QTest::newRow("parent folders") << QByteArray("../../escape.txt") << "escape.txt";
    QTest::newRow("absolute path") << QByteArray("/etc/passwd") << "passwd";
    QTest::newRow("windows path") << QByteArray("C:\\Users\\x\\doc.pdf") << "doc.pdf";
    QTest::newRow("mixed separators") << QByteArray("a\\b/c.bin") << "c.bin";
    QTest::newRow("empty") << QByteArray("") << fallback;
    QTest::newRow("dot") << QByteArray(".") << fallback;
    QTest::newRow("dot dot") << QByteArray("..") << fallback;
    // Only the part after the last separator counts as the name. Here that is "..", and in the
    // next row it is empty, so both end in the fallback rather than in "dir".
    QTest::newRow("ends in dot dot") << QByteArray("dir/..") << fallback;
    QTest::newRow("ends in separator") << QByteArray("dir/") << fallback;
    // The length is given because a QByteArray built from a C string stops at the first zero byte
    // and would be just "nul".
    QTest::newRow("NUL") << QByteArray("nul\0name", 8) << fallback;
    QTest::newRow("newline") << QByteArray("two\nlines") << fallback;
    QTest::newRow("escape") << QByteArray("\x1b[31mred") << fallback;
    QTest::newRow("DEL") << QByteArray("del\x7f") << fallback;
    // The bytes C2 85 are the UTF-8 form of U+0085, a control character above the ASCII range. A
    // filter that looked only at codes below 32 and at DEL would let it pass.
    QTest::newRow("C1 control") << QByteArray("next\xc2\x85line") << fallback;
    // Names that hide or reorder their own extension: "photo\u202Egpj.exe" reads photoexe.jpg.
    QTest::newRow("RLO") << utf8(u"photo\u202Egpj.exe") << fallback;
    QTest::newRow("LRI") << utf8(u"a\u2066b.txt") << fallback;
    QTest::newRow("RLM") << utf8(u"a\u200Fb.txt") << fallback;
    QTest::newRow("ALM") << utf8(u"a\u061Cb.txt") << fallback;
    QTest::newRow("line separator") << utf8(u"a\u2028b.txt") << fallback;
    QTest::newRow("paragraph separator") << utf8(u"a\u2029b.txt") << fallback;
    QTest::newRow("byte order mark") << utf8(u"a\uFEFF.txt") << fallback;
    QTest::newRow("soft hyphen") << utf8(u"a.ex\u00ADe") << fallback;
    QTest::newRow("tag character") << utf8(u"a.txt\U000E0041") << fallback;
    // Zero-width joiners are invisible as well, yet some scripts and many emoji need them to be
    // written correctly, so these two stay while the other invisible characters in the rows above
    // lead to the fallback.
    QTest::newRow("joiners kept") << utf8(u"a\u200Db\u200Cc.txt")
                                  << QString::fromUtf16(u"a\u200Db\u200Cc.txt");
    // A dot name would be a hidden file, and some (.profile, .bashrc) run at the next login.
    QTest::newRow("dot file") << QByteArray(".bash_profile") << "_.bash_profile";
    // The folder part is cut off before the leading dot is looked at; in the other order
    // "home/.profile" would not look like a dot name.
    QTest::newRow("dot file in a path") << QByteArray("home/.profile") << "_.profile";
    QTest::newRow("dots only") << QByteArray("...") << "_...";
    // The added "_" counts towards the limit of 200 characters: "_." and 198 letters make 200.
    QTest::newRow("long dot name")
        << QByteArray(".") + QByteArray(300, 'a') << "_." + QString(198, 'a');
    // This row and the next hold characters that mean something to Qt text functions: a tag in
    // rich text and place markers in QString::arg. The name must come through unchanged in the
    // table, the status line and the message box.
    QTest::newRow("markup kept as text") << QByteArray("<b>bold.txt") << "<b>bold.txt";
    QTest::newRow("placeholders kept") << QByteArray("%1%2.txt") << "%1%2.txt";
    // Qt reads a path that starts with ":" as one of its built-in resources. The name is kept,
    // which works because the file is opened by its full folder path.
    QTest::newRow("leading colon") << QByteArray(":resource.txt") << ":resource.txt";
    QTest::newRow("non-ASCII") << QByteArray("h\xc3\xa9llo w\xc3\xb6rld.txt") << "héllo wörld.txt";
    // The cut falls on the stem: 196 letters and the four characters ".txt" make 200, so the file
    // keeps its type.
    QTest::newRow("too long, extension kept")
        << QByteArray(300, 'a') + ".txt" << QString(196, 'a') + ".txt";
}

} // namespace

// QtTest runs the private slots as tests in the order they are declared. A slot whose name ends in
// _data fills the table for the test of the same name, which then runs once per row; init() runs
// before each of these runs.
class TestFileTransfer : public QObject {
    Q_OBJECT

private slots:
    // Settings outlive a window, so a download folder stored by one test would otherwise be the
    // starting folder of the next. tab_layout depends on finding the default.
    void init() { clear_settings(); }

    // --- Rules shared by both ends ---

    void file_start_text_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("size"); // -1: rejected
        QTest::addColumn<QString>("error");
        QTest::newRow("plain") << QByteArray("a.txt|5") << "a.txt" << qint64(5) << "";
        QTest::newRow("zero") << QByteArray("a|0") << "a" << qint64(0) << "";
        // The value is what has to survive, not the text: 007 is read as 7.
        QTest::newRow("leading zeros") << QByteArray("a|007") << "a" << qint64(7) << "";
        // 5368709120 is 5 GiB and does not fit 32 bits, so a narrow integer anywhere on the way
        // would change it.
        QTest::newRow("above 4 GiB")
            << QByteArray("big.iso|5368709120") << "big.iso" << qint64(5368709120) << "";
        // The largest signed 64-bit number, 2^63 - 1, is still accepted; the "one too large" row
        // adds 1 and gets an error of its own instead of wrapping to a negative size.
        QTest::newRow("largest") << QByteArray("a|9223372036854775807") << "a"
                                 << qint64(9223372036854775807) << "";
        // Parsing lets an empty name through. It is safe_file_name that later puts the fallback in
        // its place, as the "empty" row of add_name_rows shows.
        QTest::newRow("empty name") << QByteArray("|3") << "" << qint64(3) << "";
        QTest::newRow("one too large") << QByteArray("a|9223372036854775808") << "" << qint64(-1)
                                       << "File size \"9223372036854775808\" is too large";
        QTest::newRow("far too large")
            << QByteArray("a|123456789012345678901234567890") << "" << qint64(-1)
            << "File size \"123456789012345678901234567890\" is too large";
        QTest::newRow("negative") << QByteArray("a|-1") << "" << qint64(-1)
                                  << "Invalid file size \"-1\"";
        // General number parsers, Qt's among them, accept a leading plus sign and surrounding
        // spaces. These rows demand digits and nothing else.
        QTest::newRow("plus sign")
            << QByteArray("a|+5") << "" << qint64(-1) << "Invalid file size \"+5\"";
        QTest::newRow("space before")
            << QByteArray("a| 5") << "" << qint64(-1) << "Invalid file size \" 5\"";
        QTest::newRow("space after")
            << QByteArray("a|5 ") << "" << qint64(-1) << "Invalid file size \"5 \"";
        QTest::newRow("separator")
            << QByteArray("a|1,000") << "" << qint64(-1) << "Invalid file size \"1,000\"";
        QTest::newRow("exponent") << QByteArray("a|1e3") << "" << qint64(-1)
                                  << "Invalid file size \"1e3\"";
        QTest::newRow("no size") << QByteArray("a|") << "" << qint64(-1)
                                 << "Invalid file size \"\"";
        // The 50 characters sent are cut to 40 and an ellipsis, so the length of the message does
        // not depend on what the peer sends.
        QTest::newRow("long size cut in the message")
            << QByteArray("a|") + QByteArray(50, 'x') << "" << qint64(-1)
            << "Invalid file size \"" + QString(40, 'x') + "…\"";
        QTest::newRow("no separator") << QByteArray("a.txt") << "" << qint64(-1)
                                      << "Expected one \"|\" between name and size, found 0";
        QTest::newRow("two separators") << QByteArray("a|b|5") << "" << qint64(-1)
                                        << "Expected one \"|\" between name and size, found 2";
        // The bytes FF and FE occur nowhere in valid UTF-8, so this text cannot be decoded at all.
        QTest::newRow("not UTF-8") << QByteArray("\xff\xfe|5") << "" << qint64(-1)
                                   << "File information is not valid UTF-8";
    }
    void file_start_text() {
        QFETCH(QByteArray, text);
        QFETCH(QString, name);
        QFETCH(qint64, size);
        QFETCH(QString, error);
        // A negative size marks the rows that must be rejected. They compare just the message; the
        // name column stays unused for them.
        if (size < 0) {
            try {
                transfer::parse_file_start(text);
                QFAIL("accepted");
            } catch (const std::runtime_error& e) {
                QCOMPARE(QString::fromUtf8(e.what()), error);
            }
            return;
        }
        const transfer::FileStart start = transfer::parse_file_start(text);
        QCOMPARE(start.name, name);
        QCOMPARE(start.size, size);
        // What was read is formatted and read again, so the two functions are checked against each
        // other. Only the accepted rows get here, and their names contain no "|", which format and
        // parse could not carry through unchanged.
        const transfer::FileStart again =
            transfer::parse_file_start(transfer::format_file_start(start.name, start.size));
        QCOMPARE(again.name, name);
        QCOMPARE(again.size, size);
    }

    void safe_names_data() { add_name_rows(); }
    void safe_names() {
        QFETCH(QByteArray, received);
        QFETCH(QString, saved);
        QCOMPARE(transfer::safe_file_name(QString::fromUtf8(received)), saved);
    }

    void free_name_search_data() { add_collision_rows(); }
    void free_name_search() {
        QFETCH(QStringList, existing);
        QFETCH(QString, incoming);
        QFETCH(QString, saved);
        // With no mask in force the temporary file below is created with wide permissions. The
        // 0600 found on the copy must then come from the copying code and not from the umask or
        // from the source file.
        const ProcessUmask no_mask(0);
        for (const auto method :
             {transfer::MoveMethod::link, transfer::MoveMethod::exclusive_copy}) {
            QTemporaryDir dir;
            make_existing(dir.path(), existing);
            // The temporary file lies in the target folder itself because a hard link cannot cross
            // file systems. Its name differs from the names in the collision rows, so it takes
            // none of them.
            const QString temp = dir.filePath(QStringLiteral(".temp"));
            write_file(temp, "new");
            QCOMPARE(transfer::move_to_free_name(temp, dir.path(), incoming, method), saved);
            QCOMPARE(read_file(dir.filePath(saved)), QByteArray("new"));
            if (method == transfer::MoveMethod::exclusive_copy) {
                // A hard link is the same file under another name and keeps the mode it had, so
                // the mode is checked for the copy alone.
                QCOMPARE(permission_bits(dir.filePath(saved)), 0600); // a copy is made 0600
            }
            // Both methods have to end as a move, with the source name gone.
            QVERIFY(!QFileInfo::exists(temp));
            check_existing_intact(dir.path(), existing);
        }
    }

    void spool_file_lifecycle() {
        QTemporaryDir dir;
        {
            // The spool's scope ends before the folder is looked at, so that what the destructor
            // leaves or removes is part of the check.
            transfer::SpoolFile spool(dir.path());
            QCOMPARE(QFileInfo(spool.temp_path()).absolutePath(), QDir(dir.path()).absolutePath());
            QCOMPARE(temp_files(dir.path()).size(), 1);
            spool.append("abc");
            spool.append("def");
            QCOMPARE(spool.size(), 6);
            // The file is read by its path while the spool still has it open, so appended bytes
            // must already have reached the file rather than wait in a buffer of the process.
            QCOMPARE(read_file(spool.temp_path()), QByteArray("abcdef"));
            // A file that appears under the final name while the spool fills is kept.
            write_file(dir.filePath(QStringLiteral("out.bin")), "racer");
            QCOMPARE(spool.save_as(QStringLiteral("out.bin")), QStringLiteral("out_1.bin"));
        }
        // Once saved, the file no longer belongs to the spool: the destructor has run by now and
        // "out_1.bin" is still there, with no temporary file beside it.
        QCOMPARE(entries(dir.path()), (QStringList{"out.bin", "out_1.bin"}));
        QCOMPARE(read_file(dir.filePath(QStringLiteral("out.bin"))), QByteArray("racer"));
        QCOMPARE(read_file(dir.filePath(QStringLiteral("out_1.bin"))), QByteArray("abcdef"));
        {
            transfer::SpoolFile unsaved(dir.path());
            unsaved.append("lost");
        }
        QCOMPARE(entries(dir.path()).size(), 2); // an unsaved spool leaves nothing
        {
            transfer::SpoolFile spool(dir.path());
            QVERIFY(spool.free_space() > 0);
            // The need is the largest qint64, so adding the 16 MB reserve to it would overflow;
            // the check has to cope with that and report both numbers separately. In the message
            // 2^63 bytes over 2^20 is 2^43, which prints as 8796093022208.00 MB. The amount
            // available depends on the disk and is left out of the comparison.
            const QString error =
                error_of([&] { spool.require_room_for(std::numeric_limits<qint64>::max()); });
            QVERIFY2(error.startsWith("Not enough free space: 8796093022208.00 MB needed and "
                                      "16.00 MB kept free, "),
                     qPrintable(error));
        }
        // A missing folder is an error at construction and is not created on the way.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 transfer::SpoolFile(dir.filePath(QStringLiteral("missing"))));
    }

    // --- The tab ---

    void tab_layout() {
        Quorvane w(offline_endpoints());
        QCOMPARE(w.tabs->tabText(3), QStringLiteral("File Share (Encrypted)"));
        QWidget* page = w.tabs->widget(3);
        QStringList groups;
        for (const QGroupBox* g : page->findChildren<QGroupBox*>()) {
            groups << g->title();
        }
        QCOMPARE(groups, (QStringList{"Download Folder", "Send File", "Transfers"}));
        QCOMPARE(w.download_path_input->text(), w.download_directory);
        // Holds because init() has cleared the stored settings before this window was made.
        QCOMPARE(w.download_directory, QDir::homePath());
        QVERIFY(w.download_path_input->isReadOnly());
        QVERIFY(w.file_path_input->isReadOnly());
        QCOMPARE(w.file_path_input->text(), QString());
        QCOMPARE(w.file_path_input->placeholderText(), QStringLiteral("No file selected"));
        QCOMPARE(w.send_file_button->text(), QStringLiteral("🚀 Send Encrypted"));
        QVERIFY(!w.send_file_button->isEnabled());
        for (const char* name :
             {"download_path_input", "file_path_input", "send_file_button", "transfer_table",
              "browse_download_folder_button", "browse_file_button"}) {
            // The lookup goes by object name. Other tests find the two browse buttons the same
            // way, so renaming one of these objects breaks them too.
            QWidget* widget = page->findChild<QWidget*>(QString::fromLatin1(name));
            QVERIFY2(widget, name);
            // A push button already offers its text to screen readers; the other widgets need an
            // accessible name of their own.
            QVERIFY2(!widget->accessibleName().isEmpty() || qobject_cast<QPushButton*>(widget),
                     name);
        }
        for (QLineEdit* field : {w.download_path_input, w.file_path_input}) {
            QCOMPARE(field->contextMenuPolicy(), Qt::ActionsContextMenu);
            QCOMPARE(field->actions().size(), 8);
        }
        QTableWidget* t = w.transfer_table;
        QCOMPARE(t->columnCount(), 5);
        QCOMPARE(t->rowCount(), 0);
        QStringList headers;
        for (int c = 0; c < 5; ++c) {
            headers << t->horizontalHeaderItem(c)->text();
        }
        QCOMPARE(headers, (QStringList{"File", "Size", "Status", "Progress", "Actions"}));
        QCOMPARE(t->editTriggers(), QAbstractItemView::NoEditTriggers);
        QCOMPARE(t->columnWidth(4), 90);
        QCOMPARE(t->columnWidth(0), t->horizontalHeader()->defaultSectionSize());
        QCOMPARE(t->styleSheet(), QStringLiteral("QTableWidget QTableCornerButton::section { "
                                                 "background-color: black; }"));
    }

    void choosing_a_file_and_the_send_button() {
        QTemporaryDir dir;
        const QString first = make_file(dir.path(), QStringLiteral("first.bin"), 10);
        const QString second = make_file(dir.path(), QStringLiteral("second.bin"), 10);
        ConnectedWindows w;
        {
            // The driver is made before the click because the click does not return until the
            // dialog has closed. Made afterwards, it would come too late and the test would hang
            // in the dialog.
            auto driver = FileDialogDriver::choosing(first);
            QTest::mouseClick(w.a.findChild<QPushButton*>("browse_file_button"), Qt::LeftButton);
            QVERIFY(driver.seen);
            QCOMPARE(driver.title, QStringLiteral("Select File"));
            QCOMPARE(driver.mode, QFileDialog::ExistingFile);
        }
        QCOMPARE(w.a.selected_file_path, first);
        QCOMPARE(w.a.file_path_input->text(), first);
        QVERIFY(!w.a.send_file_button->isEnabled()); // no session key yet
        {
            auto driver = FileDialogDriver::cancelling();
            w.a.browse_file_to_send();
            QVERIFY(driver.seen);
        }
        QCOMPARE(w.a.selected_file_path, first); // the earlier choice stays

        // The key exchange enables the button on the side that has chosen a file.
        exchange_keys(w);
        QVERIFY(w.a.send_file_button->isEnabled());
        // Window b has the same session key but has chosen no file, which shows that the button
        // needs both.
        QVERIFY(!w.b.send_file_button->isEnabled());
        // With a key, choosing a file enables it at once.
        auto driver = FileDialogDriver::choosing(second);
        w.b.browse_file_to_send();
        QVERIFY(driver.seen);
        QCOMPARE(w.b.selected_file_path, second);
        QVERIFY(w.b.send_file_button->isEnabled());
    }

    // Follows the folder through its whole life: a cancelled dialog changes nothing, a chosen
    // folder goes into the member, the field and the settings, and a second window starts from it.
    void choosing_the_download_folder() {
        QTemporaryDir dir;
        const QString chosen = QDir(dir.path()).filePath(QStringLiteral("incoming"));
        QDir().mkpath(chosen);
        {
            Quorvane w(offline_endpoints());
            {
                auto driver = FileDialogDriver::cancelling();
                w.browse_download_folder();
                QVERIFY(driver.seen);
                QCOMPARE(driver.title, QStringLiteral("Select Download Folder"));
                QCOMPARE(driver.mode, QFileDialog::Directory);
                QCOMPARE(driver.start_folder, QDir(QDir::homePath()).absolutePath());
            }
            QCOMPARE(w.download_directory, QDir::homePath());
            // After a cancel, not even the default is written to the settings.
            QVERIFY(!w.settings.contains("download_directory"));
            auto driver = FileDialogDriver::choosing(chosen);
            QTest::mouseClick(w.findChild<QPushButton*>("browse_download_folder_button"),
                              Qt::LeftButton);
            QVERIFY(driver.seen);
            QCOMPARE(w.download_directory, chosen);
            QCOMPARE(w.download_path_input->text(), chosen);
            // Stored at once, not only when the window closes.
            QSettings other(QString::fromLatin1(ORG_NAME), QString::fromLatin1(APP_NAME));
            // A separate QSettings object reads the value while the window is still open, so it
            // cannot come from the window's own closing code.
            QCOMPARE(other.value("download_directory").toString(), chosen);
        }
        Quorvane next_run(offline_endpoints());
        QCOMPARE(next_run.download_path_input->text(), chosen);
    }

    // Reading a named pipe waits for a writer, and a device may never end: neither is taken
    // as the file to send, whether chosen in the dialog or set another way.
    void choosing_a_file_that_is_not_regular_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error");
        QTest::newRow("named pipe") << "pipe"
                                    << "Not a regular file (named pipe)";
        QTest::newRow("device") << "device"
                                << "Not a regular file (device)";
    }
    void choosing_a_file_that_is_not_regular() {
        QFETCH(QString, kind);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString regular = make_file(dir.path(), QStringLiteral("regular.bin"), 10);
        QString special = QStringLiteral("/dev/null");
        // The device row needs no set-up, since /dev/null exists on the system. The pipe gets no
        // writer, so code that opened it for reading in the ordinary blocking way would hang the
        // test here.
        if (kind == QLatin1String("pipe")) {
            special = dir.filePath(QStringLiteral("pipe"));
            QCOMPARE(::mkfifo(QFile::encodeName(special).constData(), 0600), 0);
        }
        Session s;
        QVERIFY(s.ready());
        s.a.selected_file_path = regular;
        s.a.file_path_input->setText(regular);
        {
            // First way in: the dialog returns the special file, and browse_file_to_send refuses
            // it without touching the earlier choice.
            auto driver = FileDialogDriver::choosing(special);
            s.a.browse_file_to_send();
            QVERIFY(driver.seen);
        }
        QCOMPARE(s.a.status_label->text(), "Status: ❌ Cannot send file: " + error);
        QCOMPARE(s.a.selected_file_path, regular); // the earlier choice stays
        QCOMPARE(s.a.file_path_input->text(), regular);
        // Second way in: the path is set past the dialog, so the send step has to refuse it by
        // itself, before it adds a row or starts a thread.
        s.send_from_a(special);
        QCOMPARE(s.a.status_label->text(), "Status: ❌ Cannot send file: " + error);
        QCOMPARE(s.a.transfer_table->rowCount(), 0);
        QVERIFY(s.a.file_transfer_threads.empty());
    }

    // --- Sender and receiver, window to window ---

    void send_and_receive_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("mb");
        QTest::addColumn<QList<int>>("progress");
        QTest::addColumn<QList<int>>("sender_logged");   // percents in "FILE SEND: b/s (p%)"
        QTest::addColumn<QList<int>>("receiver_logged"); // percents in "FILE CHUNK: b/s (p%)"
        // After k of 101 chunks the percentage is k * 100 / 101, rounded down: 0 after the first
        // chunk, 1 after the second, 99 after the hundredth and 100 at the end. Each value from 0
        // to 100 thus comes up exactly once. The bar takes them all, the sender logs multiples of
        // 5 and the receiver multiples of 10.
        QList<int> all;
        QList<int> fives;
        QList<int> tens;
        for (int p = 0; p <= 100; ++p) {
            all << p;
            if (p % 5 == 0) {
                fives << p;
            }
            if (p % 10 == 0) {
                tens << p;
            }
        }
        // An empty file has no chunks, so there is no progress to report on either side.
        QTest::newRow("empty") << qint64(0) << "0.00 MB" << QList<int>{} << QList<int>{}
                               << QList<int>{};
        QTest::newRow("one chunk")
            << CHUNK << "0.25 MB" << QList<int>{100} << QList<int>{100} << QList<int>{100};
        // After the first chunk 262144 of 262145 bytes are through, which rounds down to 99. The
        // bar shows that, but 99 is a multiple of neither 5 nor 10, so both logs hold just the 100
        // of the one-byte last chunk.
        QTest::newRow("one byte over")
            << CHUNK + 1 << "0.25 MB" << QList<int>{99, 100} << QList<int>{100} << QList<int>{100};
        QTest::newRow("101 chunks") << 101 * CHUNK << "25.25 MB" << all << fives << tens;
    }
    void send_and_receive() {
        QFETCH(qint64, size);
        QFETCH(QString, mb);
        QFETCH(QList<int>, progress);
        QFETCH(QList<int>, sender_logged);
        QFETCH(QList<int>, receiver_logged);
        diag::Capture log;
        BoxCloser boxes;
        Session s;
        QVERIFY(s.ready());
        const QString name = QStringLiteral("file %1.bin").arg(size);
        const QString path = make_file(s.sources.path(), name, size);

        s.send_from_a(path);
        QCOMPARE(s.a.transfer_table->rowCount(), 1);
        QCOMPARE(cell_text(s.a, 0, 0), isolated(name));
        QCOMPARE(cell_text(s.a, 0, 1), mb);
        QCOMPARE(status_of(s.a, 0), QStringLiteral("Sending..."));
        QCOMPARE(bar_of(s.a, 0)->maximum(), 100);
        QCOMPARE(cancel_button(s.a, 0)->text(), QStringLiteral("Cancel"));
        QCOMPARE(cancel_button(s.a, 0)->maximumWidth(), 80);
        // The spy is attached before the test returns to the event loop. The bar can only change
        // once events run, so its first step is recorded as well.
        QSignalSpy bar_values(bar_of(s.a, 0), &QProgressBar::valueChanged);

        QTRY_COMPARE_WITH_TIMEOUT(status_of(s.a, 0), QStringLiteral("✅ Sent"), LONG_WAIT);
        QCOMPARE(s.a.status_label->text(),
                 QStringLiteral("Status: ✅ File %1 transferred").arg(isolated(name)));
        QVERIFY(!has_cancel_button(s.a, 0));
        QVERIFY(s.a.active_file_transfers.empty());
        QList<int> seen;
        for (const QList<QVariant>& v : bar_values) {
            seen << v.first().toInt();
        }
        QCOMPARE(seen, progress);

        // The spool is also null before FILE_START has arrived, so the row count is needed to tell
        // "finished" from "not begun". Waiting for "✅ Received" would not do, because the empty
        // file ends in an error.
        QTRY_VERIFY_WITH_TIMEOUT(!s.b.receiving_file_spool && s.b.transfer_table->rowCount() == 1,
                                 LONG_WAIT);
        QCOMPARE(cell_text(s.b, 0, 0), isolated(name));
        QCOMPARE(cell_text(s.b, 0, 1), mb);
        QVERIFY(!has_cancel_button(s.b, 0));
        const QString saved = QDir(s.folder_b.path()).filePath(name);
        // The two ends report an empty file differently: the sender has sent all there was and
        // says so, while the receiver has seen no chunk, saves nothing and shows no box.
        if (size == 0) {
            QCOMPARE(status_of(s.b, 0), QStringLiteral("❌ Error: No file data received"));
            QCOMPARE(s.b.status_label->text(),
                     QStringLiteral("Status: ❌ File save failed: No file data received"));
            QVERIFY(log.contains("FILE END: No file data received"));
            QVERIFY(boxes.titles.isEmpty());
            QCOMPARE(entries(s.folder_b.path()), QStringList());
        } else {
            QCOMPARE(status_of(s.b, 0), QStringLiteral("✅ Received"));
            QCOMPARE(s.b.status_label->text(),
                     QStringLiteral("Status: ✅ File %1 received").arg(isolated(name)));
            QCOMPARE(boxes.titles, QStringList{"File Received"});
            QCOMPARE(boxes.texts.first(),
                     QStringLiteral("File saved:\n\n%1\n\nSize: %2\nLocation: %3")
                         .arg(isolated(name), mb, s.folder_b.path()));
            QCOMPARE(entries(s.folder_b.path()), QStringList{name}); // no temporary file left
            QCOMPARE(sha256_of(saved), sha256_of(path));
            QVERIFY(log.contains(QStringLiteral("FILE END: Saved to %1").arg(saved)));
        }
        // A QProgressBar that has had no value set reports one below its minimum, here -1. It
        // shows that the bar was not touched for the empty file.
        QCOMPARE(bar_of(s.b, 0)->value(), size == 0 ? -1 : 100);

        QVERIFY(
            log.contains(QStringLiteral("FILE SEND: Starting %1, %2 bytes").arg(name).arg(size)));
        QVERIFY(log.contains(QStringLiteral("FILE SEND: Complete - %1 bytes sent").arg(size)));
        QVERIFY(
            log.contains(QStringLiteral("FILE START: %1, %2 bytes, row 0").arg(name).arg(size)));
        const auto expected_lines = [&](const char* tag, const QList<int>& percents) {
            QStringList lines;
            for (const int p : percents) {
                // Works back from a percentage to the byte count in its log line: the first chunk
                // boundary that rounds down to p. For p = 5 and 101 chunks, 5 * size / 100 / CHUNK
                // is 5, plus 1 makes 6 chunks or 1572864 bytes, and 600 / 101 is indeed 5; five
                // chunks would give 4. The last line shows the exact size, because the final chunk
                // may be short.
                const qint64 bytes =
                    std::min(size, (p == 100 ? size : (p * size / 100 / CHUNK + 1) * CHUNK));
                lines << QStringLiteral("%1 %2/%3 (%4%)")
                             .arg(QLatin1String(tag))
                             .arg(bytes)
                             .arg(size)
                             .arg(p);
            }
            return lines;
        };
        // The filter keeps the lines that end in a percentage and drops the "Starting" and
        // "Complete" lines with the same tag. Both windows write to one capture, and the two tags
        // tell the sides apart.
        QCOMPARE(log.starting_with("FILE SEND: ").filter("%)"),
                 expected_lines("FILE SEND:", sender_logged));
        QCOMPARE(log.starting_with("FILE CHUNK: "), expected_lines("FILE CHUNK:", receiver_logged));
    }

    // The receiver splits FILE_START at every "|": such a name goes out with "_" in its
    // place, and the sender's row and status line say under which name.
    void name_with_a_bar() {
        diag::Capture log;
        BoxCloser boxes;
        Session s;
        QVERIFY(s.ready());
        // The bar is a legal character in file names on Unix, so such a file can really be chosen.
        const QString path = make_file(s.sources.path(), QStringLiteral("a|b.txt"), 5);
        s.send_from_a(path);
        const QString shown = isolated("a|b.txt") + " (sent as " + isolated("a_b.txt") + ")";
        QCOMPARE(cell_text(s.a, 0, 0), shown);
        QTRY_COMPARE_WITH_TIMEOUT(status_of(s.a, 0), QStringLiteral("✅ Sent"), LONG_WAIT);
        QCOMPARE(s.a.status_label->text(), "Status: ✅ File " + shown + " transferred");
        QTRY_COMPARE_WITH_TIMEOUT(status_of(s.b, 0), QStringLiteral("✅ Received"), LONG_WAIT);
        QCOMPARE(cell_text(s.b, 0, 0), isolated("a_b.txt"));
        QCOMPARE(entries(s.folder_b.path()), QStringList{"a_b.txt"});
        QCOMPARE(sha256_of(QDir(s.folder_b.path()).filePath("a_b.txt")), sha256_of(path));
        QVERIFY(log.contains("FILE SEND: a|b.txt is announced as a_b.txt"));
        QVERIFY(log.contains("FILE SEND: Starting a_b.txt, 5 bytes"));
        // A name sent with its bar would have been refused at the other end as having two
        // separators, and would show up here.
        QVERIFY(log.starting_with("File start error").isEmpty());
    }

    void cancel_by_sender_data() {
        QTest::addColumn<int>("after_chunks");
        QTest::newRow("in the pause after FILE_START") << 0;
        QTest::newRow("mid-way") << 5;
    }
    void cancel_by_sender() {
        QFETCH(int, after_chunks);
        diag::Capture log;
        Session s;
        QVERIFY(s.ready());
        // The content is not compared, so a sparse file will do. Its 200 chunks leave enough still
        // to send when the cancel is pressed.
        const QString path = make_file(s.sources.path(), "big.bin", 200 * CHUNK, false);
        const QString before = s.a.status_label->text();
        s.send_from_a(path);
        // With 0 the button is pressed straight after the send, without going back to the event
        // loop, so the cancel comes before the first chunk has gone out.
        if (after_chunks > 0) {
            QTRY_VERIFY_WITH_TIMEOUT(s.b.receiving_file_bytes >= after_chunks * CHUNK, LONG_WAIT);
            // Only the hidden temporary file exists while the file arrives.
            QCOMPARE(temp_files(s.folder_b.path()).size(), 1);
            QCOMPARE(entries(s.folder_b.path()), temp_files(s.folder_b.path()));
        }
        QTest::mouseClick(cancel_button(s.a, 0), Qt::LeftButton);

        QTRY_COMPARE_WITH_TIMEOUT(status_of(s.a, 0), QStringLiteral("🚫 Cancelled"), LONG_WAIT);
        QVERIFY(!has_cancel_button(s.a, 0));
        QCOMPARE(s.a.active_file_transfers.count(0), size_t(1)); // a cancelled entry stays
        // A cancel on the sending side changes its own row but not its status line; the message
        // appears at the peer.
        QCOMPARE(s.a.status_label->text(), before);
        QVERIFY(log.contains("FILE SEND: Cancelled"));
        QTRY_COMPARE_WITH_TIMEOUT(status_of(s.b, 0), QStringLiteral("🚫 Cancelled"), LONG_WAIT);
        QCOMPARE(s.b.status_label->text(),
                 QStringLiteral("Status: File transfer cancelled by peer"));
        QVERIFY(!has_cancel_button(s.b, 0));
        QVERIFY(!s.b.receiving_file_spool);
        QCOMPARE(entries(s.folder_b.path()), QStringList());
        if (after_chunks == 0) {
            QVERIFY(log.starting_with("FILE CHUNK:").isEmpty()); // FILE_START, then FILE_CANCEL
        }
    }

    void cancel_by_receiver_data() {
        QTest::addColumn<int>("after_chunks");
        QTest::newRow("right after FILE_START") << 0;
        QTest::newRow("mid-way") << 5;
    }
    void cancel_by_receiver() {
        QFETCH(int, after_chunks);
        Session s;
        QVERIFY(s.ready());
        const QString path = make_file(s.sources.path(), "big.bin", 200 * CHUNK, false);
        s.send_from_a(path);
        // The byte count is 0 both before a receive and right after FILE_START, so the row is
        // checked as well; otherwise the first case could go on with no button to press.
        QTRY_VERIFY_WITH_TIMEOUT(s.b.receiving_file_row.has_value() &&
                                     s.b.receiving_file_bytes >= after_chunks * CHUNK,
                                 LONG_WAIT);
        QTest::mouseClick(cancel_button(s.b, 0), Qt::LeftButton);
        // Checked without a wait: the receiver ends its row and removes the temporary file inside
        // the click, before the sender has heard of it.
        QCOMPARE(status_of(s.b, 0), QStringLiteral("🚫 Cancelled"));
        QCOMPARE(s.b.status_label->text(), QStringLiteral("Status: File transfer cancelled"));
        QCOMPARE(entries(s.folder_b.path()), QStringList());

        // a stops, and its own FILE_CANCEL comes back to b.
        QTRY_COMPARE_WITH_TIMEOUT(s.a.status_label->text(),
                                  QStringLiteral("Status: File transfer cancelled by peer"),
                                  LONG_WAIT);
        QCOMPARE(status_of(s.a, 0), QStringLiteral("🚫 Cancelled"));
        // Unlike a cancel pressed on the sender's own side, which leaves its entry in this map, a
        // cancel from the peer empties it.
        QVERIFY(s.a.active_file_transfers.empty());
        // The status line changes from "cancelled" to "cancelled by peer" when the answering frame
        // arrives, which shows that the frame made the round trip.
        QTRY_COMPARE_WITH_TIMEOUT(s.b.status_label->text(),
                                  QStringLiteral("Status: File transfer cancelled by peer"),
                                  LONG_WAIT);
        QTRY_VERIFY_WITH_TIMEOUT(s.a.sending_file_transfer == nullptr, LONG_WAIT);
        // Looked at again once the sending thread has ended, because its end is reported
        // separately and must not relabel the row.
        QCOMPARE(status_of(s.a, 0), QStringLiteral("🚫 Cancelled"));
        QCOMPARE(status_of(s.b, 0), QStringLiteral("🚫 Cancelled"));
        QCOMPARE(entries(s.folder_b.path()), QStringList());
    }

    void one_file_in_flight() {
        diag::Capture log;
        BoxCloser boxes;
        Session s;
        QVERIFY(s.ready());
        const QString first = make_file(s.sources.path(), "first.bin", 40 * CHUNK);
        const QString second = make_file(s.sources.path(), "second.bin", 3 * CHUNK + 7);
        const QString third = make_file(s.sources.path(), "third.bin", 100);
        // The three sends follow each other without a return to the event loop, so the first
        // cannot be reported as finished in between and the next two have to queue.
        s.send_from_a(first);
        s.send_from_a(second);
        s.send_from_a(third);
        QCOMPARE(status_of(s.a, 0), QStringLiteral("Sending..."));
        QCOMPARE(status_of(s.a, 1), QStringLiteral("Queued"));
        QCOMPARE(status_of(s.a, 2), QStringLiteral("Queued"));
        QTest::mouseClick(cancel_button(s.a, 2), Qt::LeftButton); // never starts
        QCOMPARE(status_of(s.a, 2), QStringLiteral("🚫 Cancelled"));
        QVERIFY(!has_cancel_button(s.a, 2));

        QTRY_COMPARE_WITH_TIMEOUT(status_of(s.a, 1), QStringLiteral("Sending..."), LONG_WAIT);
        // Compared at once, without waiting: when the second row turns to "Sending..." the first
        // must already be marked as sent.
        QCOMPARE(status_of(s.a, 0), QStringLiteral("✅ Sent"));
        QTRY_COMPARE_WITH_TIMEOUT(status_of(s.a, 1), QStringLiteral("✅ Sent"), LONG_WAIT);
        // Both arrive; told in one box or two, as the boxes happen to be closed.
        QTRY_COMPARE_WITH_TIMEOUT(status_of(s.b, 1), QStringLiteral("✅ Received"), LONG_WAIT);
        QCOMPARE(status_of(s.b, 0), QStringLiteral("✅ Received"));
        QVERIFY(!boxes.titles.isEmpty());
        // The cancelled third file was not announced, so b has no row for it.
        QCOMPARE(s.b.transfer_table->rowCount(), 2);
        QCOMPARE(sha256_of(QDir(s.folder_b.path()).filePath("first.bin")), sha256_of(first));
        QCOMPARE(sha256_of(QDir(s.folder_b.path()).filePath("second.bin")), sha256_of(second));
        QCOMPARE(entries(s.folder_b.path()), (QStringList{"first.bin", "second.bin"}));
        QVERIFY(log.starting_with("FILE SEND: Starting third.bin").isEmpty());
        QCOMPARE(status_of(s.a, 2), QStringLiteral("🚫 Cancelled"));
        // Ended threads are released; the cancelled entry still names its transfer.
        QTRY_COMPARE_WITH_TIMEOUT(s.a.file_transfer_threads.size(), size_t(1), LONG_WAIT);
        // The entry that stays belongs to row 2, the file that was cancelled while still queued.
        QCOMPARE(s.a.active_file_transfers.count(2), size_t(1));
    }

    void peer_cancel_stops_the_queue() {
        diag::Capture log;
        Session s;
        QVERIFY(s.ready());
        const QString first = make_file(s.sources.path(), "first.bin", 200 * CHUNK, false);
        const QString second = make_file(s.sources.path(), "second.bin", 10);
        // The first file is long so that it is still running when b cancels; the second has only
        // to be in the queue.
        s.send_from_a(first);
        s.send_from_a(second);
        QTRY_VERIFY_WITH_TIMEOUT(s.b.receiving_file_row.has_value(), LONG_WAIT);
        QTest::mouseClick(cancel_button(s.b, 0), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(s.a.status_label->text(),
                                  QStringLiteral("Status: File transfer cancelled by peer"),
                                  LONG_WAIT);
        // The frame names no file, so it ends the waiting transfers together with the running one.
        // If the queue were left alone, the next file would start as soon as the cancelled thread
        // had ended.
        QCOMPARE(status_of(s.a, 1), QStringLiteral("🚫 Cancelled"));
        QVERIFY(!has_cancel_button(s.a, 1));
        // Once the running one has ended nothing is left to start.
        QTRY_VERIFY_WITH_TIMEOUT(s.a.sending_file_transfer == nullptr, LONG_WAIT);
        QVERIFY(s.a.queued_file_transfers.empty());
        QCOMPARE(status_of(s.a, 0), QStringLiteral("🚫 Cancelled"));
        QVERIFY(log.starting_with("FILE SEND: Starting second.bin").isEmpty());
        QCOMPARE(s.b.transfer_table->rowCount(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(s.a.file_transfer_threads.empty(), LONG_WAIT);
    }

    void send_failures() {
        diag::Capture log;
        Session s;
        QVERIFY(s.ready());
        // A file gone since it was chosen: no row.
        s.send_from_a(QDir(s.sources.path()).filePath("gone.bin"));
        QCOMPARE(s.a.status_label->text(),
                 QStringLiteral("Status: ❌ Cannot send file: No such file or directory"));
        QCOMPARE(s.a.transfer_table->rowCount(), 0);
        // A folder can be opened like a file on Unix and fails only when it is read, so it needs a
        // refusal of its own.
        s.send_from_a(s.sources.path());
        QCOMPARE(s.a.status_label->text(),
                 QStringLiteral("Status: ❌ Cannot send file: Is a directory"));
        QCOMPARE(s.a.transfer_table->rowCount(), 0);

        // A send that fails ends on the error path; a later FILE_CANCEL relabels the row.
        const QString path = make_file(s.sources.path(), "doomed.bin", 3 * CHUNK);
        // The receive loop is stopped first: a connection that ends under it would be a lost
        // link, which ends every transfer "⚠️ Interrupted" instead.
        s.a.listener_thread->stop();
        // With the connection closed the send fails at its first frame, the announcement. The log
        // below therefore holds no progress line.
        s.a.current_peer_socket->close();
        s.send_from_a(path);
        QTRY_COMPARE_WITH_TIMEOUT(status_of(s.a, 0), QStringLiteral("❌ Error"), LONG_WAIT);
        QCOMPARE(s.a.status_label->text(),
                 QStringLiteral("Status: ❌ Transfer failed: Connection closed"));
        QVERIFY(!has_cancel_button(s.a, 0));
        // The list is compared whole, so an extra or repeated line fails as well. 786432 is 3 *
        // 262144.
        QCOMPARE(log.starting_with("FILE SEND"),
                 (QStringList{"FILE SEND: Starting doomed.bin, 786432 bytes",
                              "FILE SEND: Failed to send metadata: Connection closed",
                              "FILE SEND ERROR: Connection closed"}));
        QCOMPARE(s.a.active_file_transfers.count(0), size_t(1));
        // Called directly because the receive loop is stopped and no frame could bring it about.
        s.a.handle_file_cancel();
        QCOMPARE(status_of(s.a, 0), QStringLiteral("🚫 Cancelled"));
        QVERIFY(s.a.active_file_transfers.empty());
        QCOMPARE(s.a.status_label->text(),
                 QStringLiteral("Status: File transfer cancelled by peer"));

        // Without a session nothing is sent.
        Quorvane alone(offline_endpoints());
        // The path is valid, so the missing connection is what stops this send, and it is noticed
        // before a row is added.
        alone.selected_file_path = path;
        alone.send_encrypted_file();
        QCOMPARE(alone.status_label->text(), QStringLiteral("Status: ❌ Need connection"));
        QCOMPARE(alone.transfer_table->rowCount(), 0);
    }

    void closing_the_sending_window() {
        diag::Capture log;
        Session s;
        QVERIFY(s.ready());
        // The file is sparse and 400 chunks long, so the window closes in the middle of it.
        const QString first = make_file(s.sources.path(), "big.bin", 400 * CHUNK, false);
        const QString second = make_file(s.sources.path(), "next.bin", 10);
        s.send_from_a(first);
        s.send_from_a(second);
        QTRY_VERIFY_WITH_TIMEOUT(s.b.receiving_file_bytes >= 3 * CHUNK, LONG_WAIT);
        s.a.close();
        // Checked right after close() returns, without a wait: closing has to wait for the
        // transfer threads itself, since a running QThread must not be destroyed.
        for (const auto& t : s.a.file_transfer_threads) {
            QVERIFY(!t->isRunning());
        }
        QVERIFY(log.contains("FILE SEND: Cancelled"));
        // Ending the running transfer must not pull the next one out of the queue while the window
        // is going away.
        QVERIFY(log.starting_with("FILE SEND: Starting next.bin").isEmpty());
        // The running transfer told b before the connection closed.
        QTRY_COMPARE_WITH_TIMEOUT(status_of(s.b, 0), QStringLiteral("🚫 Cancelled"), LONG_WAIT);
        QCOMPARE(entries(s.folder_b.path()), QStringList());
    }

    void closing_the_receiving_window() {
        Session s;
        QVERIFY(s.ready());
        const QString path = make_file(s.sources.path(), "big.bin", 400 * CHUNK, false);
        s.send_from_a(path);
        QTRY_VERIFY_WITH_TIMEOUT(s.b.receiving_file_bytes >= 3 * CHUNK, LONG_WAIT);
        s.b.close();
        // The receiver is the one that closes here, so the temporary file has to be gone by the
        // time close() returns.
        QCOMPARE(entries(s.folder_b.path()), QStringList());
        QVERIFY(!s.b.receiving_file_spool);
        QTRY_VERIFY_WITH_TIMEOUT(s.a.sending_file_transfer == nullptr, LONG_WAIT);
        // b's cancel, or the end of the connection that a sees (which may come first).
        QVERIFY(status_of(s.a, 0) == QStringLiteral("🚫 Cancelled") ||
                status_of(s.a, 0) == QStringLiteral("❌ Error") ||
                status_of(s.a, 0) == QStringLiteral("⚠️ Interrupted"));
    }

    // --- The receiver, driven frame by frame ---

    void frames_without_a_receive() {
        diag::Capture log;
        ScriptedPeer p;
        QVERIFY(p.session_frames_read());
        const QString before = p.w.status_label->text();
        p.chunk("stray");
        p.end();
        // Frames are handled in the order they were sent, so once the line for FILE_END is there
        // the one for the chunk must be too, and the exact comparison below is stable.
        QVERIFY(ScriptedPeer::logged(log, "FILE END:"));
        QCOMPARE(log.starting_with("FILE "),
                 (QStringList{"FILE CHUNK: No active transfer", "FILE END: No active transfer"}));
        QCOMPARE(p.w.status_label->text(), before);
        p.cancel(); // nothing in flight: fields reset, no row changes
        QVERIFY(ScriptedPeer::logged(log, "FILE CANCEL: Transfer cancelled by peer"));
        QCOMPARE(p.w.status_label->text(),
                 QStringLiteral("Status: File transfer cancelled by peer"));
        QCOMPARE(p.w.transfer_table->rowCount(), 0);
        QCOMPARE(entries(p.folder), QStringList());
    }

    void rejected_file_start_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("sealed");
        QTest::addColumn<QString>("error"); // empty: the crypto layer's own text
        QTest::newRow("bad size") << QByteArray("a.txt|12x") << true << "Invalid file size \"12x\"";
        QTest::newRow("two separators")
            << QByteArray("a|b|5") << true << "Expected one \"|\" between name and size, found 2";
        // The frame is sent as plain text, so it fails in decryption before its content is looked
        // at. The wording of that error belongs to the crypto code, and the empty column skips the
        // comparison.
        QTest::newRow("not sealed") << QByteArray("a.txt|5") << false << "";
        // Peer text quoted in the log cannot forge a line of its own.
        QTest::newRow("newline in the size")
            << QByteArray("a.txt|1\nFILE END: Saved to /home/u/.bashrc") << true
            << "Invalid file size \"1\\x0aFILE END: Saved to /home/u/.bashrc\"";
        QTest::newRow("line separator and RLO in the size")
            << utf8(u"a.txt|1\u2028\u202E2") << true << "Invalid file size \"1\\u2028\\u202e2\"";
    }
    void rejected_file_start() {
        QFETCH(QByteArray, text);
        QFETCH(bool, sealed);
        QFETCH(QString, error);
        diag::Capture log;
        ScriptedPeer p;
        QVERIFY(p.session_frames_read());
        const QString before = p.w.status_label->text();
        if (sealed) {
            p.start(text);
        } else {
            // Sent past start(), which would have sealed it.
            p.peer->send_data(text, DataPacketType::FILE_START);
        }
        QVERIFY(ScriptedPeer::logged(log, "File start error: "));
        if (!error.isEmpty()) {
            QVERIFY(log.contains("File start error: " + error));
        }
        // A start that cannot be read leaves no trace in the window: no row, no change of status,
        // no temporary file. Just the log tells of it.
        QCOMPARE(p.w.transfer_table->rowCount(), 0);
        QCOMPARE(p.w.status_label->text(), before);
        QVERIFY(!p.w.receiving_file_spool);
        QCOMPARE(entries(p.folder), QStringList());
    }

    // Sizes above 4 GiB, and a receive accepted because the disk has room, are in
    // test_faults, on a file system of known size.
    void size_beyond_any_disk() {
        diag::Capture log;
        ScriptedPeer p;
        QVERIFY(p.session_frames_read());
        p.start("huge.iso|9223372036854775807");
        QTRY_VERIFY_WITH_TIMEOUT(status_of(p.w, 0).startsWith("❌"), LONG_WAIT);
        QVERIFY(p.next_type() == std::optional(DataPacketType::FILE_CANCEL));
        // 2^63 bytes divided by 2^20 bytes per MB.
        QCOMPARE(cell_text(p.w, 0, 1), QStringLiteral("8796093022208.00 MB"));
        // Cutting off the row's prefix leaves the bare reason, which must then appear word for
        // word in the status line and in the log.
        const QString error = status_of(p.w, 0).mid(QStringLiteral("❌ Error: ").size());
        QVERIFY2(error.startsWith("Not enough free space: 8796093022208.00 MB needed and 16.00 MB "
                                  "kept free, "),
                 qPrintable(error));
        // The free space differs from machine to machine and changes while the test runs, so just
        // the fixed text around it is compared.
        QVERIFY(error.endsWith(" MB available"));
        QCOMPARE(p.w.status_label->text(), "Status: ❌ File save failed: " + error);
        QVERIFY(log.contains("FILE START: Cannot save huge.iso: " + error));
        QVERIFY(!has_cancel_button(p.w, 0));
        QVERIFY(!p.w.receiving_file_spool);
        QCOMPARE(entries(p.folder), QStringList());
    }

    void received_names_data() { add_name_rows(); }
    void received_names() {
        QFETCH(QByteArray, received);
        QFETCH(QString, saved);
        const ProcessUmask no_mask(0); // the most a umask can let through
        diag::Capture log;
        BoxCloser boxes;
        ScriptedPeer p;
        QVERIFY(p.session_frames_read());
        // The raw bytes go into the frame, so zero bytes and other control characters reach the
        // window as a peer could send them.
        p.start(received + "|5");
        p.chunk("hello");
        p.end();
        QTRY_COMPARE_WITH_TIMEOUT(status_of(p.w, 0), QStringLiteral("✅ Received"), LONG_WAIT);
        QCOMPARE(cell_text(p.w, 0, 0), isolated(saved));
        // The folder holds exactly one entry, which also shows that the temporary file is gone.
        QCOMPARE(entries(p.folder), QStringList{saved});
        QCOMPARE(read_file(p.path(saved)), QByteArray("hello"));
        QCOMPARE(permission_bits(p.path(saved)), 0600); // never executable, the user's alone
        QCOMPARE(entries(p.outer.path()), QStringList{"downloads"}); // nothing outside
        QCOMPARE(p.w.status_label->text(),
                 QStringLiteral("Status: ✅ File %1 received").arg(isolated(saved)));
        // In a label that guesses its format, a name such as "<b>bold.txt" could be taken for
        // markup and its tag would vanish from the text.
        QCOMPARE(p.w.status_label->textFormat(), Qt::PlainText);
        // value(0) gives an empty string when no box was recorded, so the check fails cleanly
        // instead of reading past the end of the list.
        QVERIFY(boxes.texts.value(0).contains("\n\n" + isolated(saved) + "\n\n"));
    }

    void name_collisions_data() { add_collision_rows(); }
    void name_collisions() {
        QFETCH(QStringList, existing);
        QFETCH(QString, incoming);
        QFETCH(QString, received_as);
        // Here the expected name is the one after safe_file_name, not the "saved" column, which
        // holds what the direct call gives.
        const QString& saved = received_as;
        diag::Capture log;
        BoxCloser boxes;
        ScriptedPeer p;
        QVERIFY(p.session_frames_read());
        make_existing(p.folder, existing);
        p.start(incoming.toUtf8() + "|3");
        p.chunk("new");
        p.end();
        QTRY_COMPARE_WITH_TIMEOUT(status_of(p.w, 0), QStringLiteral("✅ Received"), LONG_WAIT);
        QCOMPARE(read_file(p.path(saved)), QByteArray("new"));
        check_existing_intact(p.folder, existing);
        QVERIFY(temp_files(p.folder).isEmpty());
        QVERIFY(log.contains("FILE END: Saved to " + p.path(saved)));
        QCOMPARE(p.w.status_label->text(),
                 QStringLiteral("Status: ✅ File %1 received").arg(isolated(saved)));
        // Three bytes round to 0.00 MB.
        QCOMPARE(boxes.texts.value(0),
                 QStringLiteral("File saved:\n\n%1\n\nSize: 0.00 MB\nLocation: %2")
                     .arg(isolated(saved), p.folder));
    }

    void new_file_start_replaces_an_open_receive() {
        diag::Capture log;
        BoxCloser boxes;
        ScriptedPeer p;
        QVERIFY(p.session_frames_read());
        p.start("first.txt|10");
        p.chunk("12345");
        // The wait makes sure the first chunk has been stored. Without it the temporary file might
        // not exist yet when its name is noted.
        QTRY_COMPARE_WITH_TIMEOUT(p.w.receiving_file_bytes, qint64(5), LONG_WAIT);
        const QStringList first_temp = temp_files(p.folder);
        QCOMPARE(first_temp.size(), 1);
        p.start("second.txt|3");
        QTRY_COMPARE_WITH_TIMEOUT(p.w.transfer_table->rowCount(), 2, LONG_WAIT);
        // The old row ends, and says why; its Cancel goes.
        QCOMPARE(status_of(p.w, 0), QStringLiteral("❌ Error: Interrupted by a new file"));
        QVERIFY(!has_cancel_button(p.w, 0));
        QCOMPARE(status_of(p.w, 1), QStringLiteral("Receiving..."));
        QCOMPARE(temp_files(p.folder).size(), 1);
        // A count of one could also be the old file still lying there; the changed name proves it
        // is another one.
        QVERIFY(temp_files(p.folder) != first_temp); // the first file's bytes are gone
        QVERIFY(p.w.receiving_file_row == std::optional(1));
        p.chunk("abc");
        p.end();
        QTRY_COMPARE_WITH_TIMEOUT(status_of(p.w, 1), QStringLiteral("✅ Received"), LONG_WAIT);
        QCOMPARE(entries(p.folder), QStringList{"second.txt"});
        QCOMPARE(read_file(p.path("second.txt")), QByteArray("abc"));
        QCOMPARE(status_of(p.w, 0), QStringLiteral("❌ Error: Interrupted by a new file"));
        // The peer was not told to stop: the next frame from the window is this chat line.
        p.w.chat_input->setText(QStringLiteral("probe"));
        QTest::keyClick(p.w.chat_input, Qt::Key_Return);
        QVERIFY(p.next_type() == std::optional(DataPacketType::CHAT));
    }

    void unreadable_file_start_ends_an_open_receive() {
        diag::Capture log;
        ScriptedPeer p;
        QVERIFY(p.session_frames_read());
        p.start("first.txt|10");
        p.chunk("12345");
        p.start("x|y|z");
        // These bytes belong to a file whose announcement could not be read. The open receive has
        // been ended by then, so they cannot be appended to first.txt.
        p.chunk("belongs to x");
        QVERIFY(ScriptedPeer::logged(log, "FILE CHUNK: No active transfer"));
        QVERIFY(
            log.contains("File start error: Expected one \"|\" between name and size, found 2"));
        QCOMPARE(status_of(p.w, 0),
                 QStringLiteral("❌ Error: Interrupted by an unreadable new file"));
        QVERIFY(!has_cancel_button(p.w, 0));
        QCOMPARE(p.w.transfer_table->rowCount(), 1);
        QCOMPARE(entries(p.folder), QStringList());
    }

    // A file that arrives with bytes missing, damaged or extra is never saved.
    void files_that_are_not_whole_data() {
        QTest::addColumn<QByteArray>("announced");
        QTest::addColumn<QByteArrayList>("chunks"); // "?": a chunk sealed under another key
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("log"); // lines after FILE START
        QTest::addColumn<bool>("tells_peer"); // FILE_CANCEL at once, the sender is still sending
        const QString too_many = QStringLiteral("Received more than the announced 4 bytes");
        const QString skipped = QStringLiteral("FILE CHUNK: Decryption error (skipping chunk): ");
        // Bytes "12" and "34" add up to the announced 4, so a comparison of sizes would accept the
        // file although a piece in the middle is lost. The count of chunks that did not open is
        // what rejects it.
        QTest::newRow("a chunk does not open, size still right")
            << QByteArray("4") << QByteArrayList{"12", "?", "34"}
            << "1 chunk could not be decrypted"
            << QStringList{"FILE CHUNK: 2/4 (50%)", skipped, "FILE CHUNK: 4/4 (100%)",
                           "FILE END: 1 chunk could not be decrypted"}
            << false;
        // After "12" the receiver has 2 of 6 bytes, 33 percent. That is no multiple of 10, so no
        // progress line appears between the two skipped chunks.
        QTest::newRow("two chunks do not open")
            << QByteArray("6") << QByteArrayList{"?", "12", "?"}
            << "2 chunks could not be decrypted"
            << QStringList{skipped, skipped, "FILE END: 2 chunks could not be decrypted"} << false;
        // FILE_END means the sender has nothing more to send, so a file found short at that point
        // is not answered with a FILE_CANCEL.
        QTest::newRow("fewer bytes than announced")
            << QByteArray("4") << QByteArrayList{"12"} << "Incomplete file: 2 of 4 bytes received"
            << QStringList{"FILE CHUNK: 2/4 (50%)",
                           "FILE END: Incomplete file: 2 of 4 bytes received"}
            << false;
        // After "12" there are 2 bytes; "345" would make 5 of 4 and ends the receive at that
        // chunk. The later "6" and FILE_END then find no transfer open, which accounts for the two
        // last lines.
        QTest::newRow("more bytes than announced")
            << QByteArray("4") << QByteArrayList{"12", "345", "6"} << too_many
            << QStringList{"FILE CHUNK: 2/4 (50%)", "FILE CHUNK: " + too_many,
                           "FILE CHUNK: No active transfer", "FILE END: No active transfer"}
            << true;
        QTest::newRow("bytes for an empty file")
            << QByteArray("0") << QByteArrayList{"surprise"}
            << "Received more than the announced 0 bytes"
            << QStringList{"FILE CHUNK: Received more than the announced 0 bytes",
                           "FILE END: No active transfer"}
            << true;
    }
    void files_that_are_not_whole() {
        QFETCH(QByteArray, announced);
        QFETCH(QByteArrayList, chunks);
        QFETCH(QString, error);
        QFETCH(QStringList, log);
        QFETCH(bool, tells_peer);
        diag::Capture capture;
        BoxCloser boxes;
        ScriptedPeer p;
        QVERIFY(p.session_frames_read());
        CryptoHandler stranger;
        // The second key belongs to a temporary handler that is used for nothing else, so this
        // secret differs from the window's and the chunk cannot be opened.
        stranger.derive_shared_secret(CryptoHandler().get_public_key_bytes());
        p.start("part.txt|" + announced);
        for (const QByteArray& c : chunks) {
            if (c == "?") {
                p.peer->send_data(stranger.encrypt("lost"), DataPacketType::FILE_CHUNK);
            } else {
                p.chunk(c);
            }
        }
        p.end();
        QVERIFY(ScriptedPeer::logged(capture, "FILE END: "));
        QStringList lines = capture.starting_with("FILE ");
        // The first line is the same for all rows and is taken off here, so the column lists just
        // what follows it.
        QCOMPARE(lines.takeFirst(), "FILE START: part.txt, " + announced + " bytes, row 0");
        QCOMPARE(lines.size(), log.size());
        for (qsizetype i = 0; i < log.size(); ++i) {
            // A prefix is compared because the line for a skipped chunk goes on with the crypto
            // layer's own text.
            QVERIFY2(lines[i].startsWith(log[i]), qPrintable(lines[i]));
        }
        QCOMPARE(status_of(p.w, 0), "❌ Error: " + error);
        QCOMPARE(p.w.status_label->text(), "Status: ❌ File save failed: " + error);
        QVERIFY(!has_cancel_button(p.w, 0));
        QVERIFY(!p.w.receiving_file_spool);
        QCOMPARE(entries(p.folder), QStringList()); // neither the file nor its spool
        QVERIFY(boxes.titles.isEmpty());
        if (tells_peer) {
            QVERIFY(p.next_type() == std::optional(DataPacketType::FILE_CANCEL));
        }
        // Nothing more was sent: the next frame from the window is this chat line.
        p.w.chat_input->setText(QStringLiteral("probe"));
        QTest::keyClick(p.w.chat_input, Qt::Key_Return);
        QVERIFY(p.next_type() == std::optional(DataPacketType::CHAT));
    }

    void save_failures_data() {
        QTest::addColumn<int>("failure");
        QTest::addColumn<QString>("error"); // %1: the download folder
        QTest::addColumn<bool>("tells_peer");
        QTest::newRow("folder missing at FILE_START") << 0 << "No such file or directory" << true;
        QTest::newRow("folder removed while receiving")
            << 1 << "Download folder %1 no longer exists" << true;
        QTest::newRow("no room for the file") << 2 << "File too large" << true;
        QTest::newRow("folder removed before FILE_END")
            << 3 << "Download folder %1 no longer exists" << false;
        QTest::newRow("no download folder set") << 4 << "No download folder set" << true;
    }
    void save_failures() {
        QFETCH(int, failure);
        QFETCH(QString, error);
        QFETCH(bool, tells_peer);
        diag::Capture log;
        BoxCloser boxes;
        ScriptedPeer p;
        QVERIFY(p.session_frames_read());
        // Filled in only where there is a %1, because arg() on a text without a marker prints a
        // warning.
        error = error.contains("%1") ? error.arg(p.folder) : error;
        if (failure == 0) {
            QDir(p.folder).removeRecursively();
        } else if (failure == 4) {
            p.w.download_directory.clear();
        }
        std::optional<FileSizeLimit> limit;
        // The limit is set once the window and the connection are up, so just the transfer runs
        // under it. It is 1048576 bytes: the first chunk fits exactly and the second is the one
        // that fails.
        if (failure == 2) {
            limit.emplace(1048576);
        }
        // 4194304 bytes are announced, which is what the four chunks of 1048576 below add up to.
        // In the rows that fail earlier the remaining chunks arrive at a receive that has already
        // ended.
        p.start("victim.bin|4194304");
        for (int i = 0; i < 4; ++i) {
            if (i == 1 && failure == 1) {
                // Waits until the receive is under way, so that the missing folder is noticed at a
                // chunk and not at FILE_START.
                QTRY_VERIFY_WITH_TIMEOUT(p.w.receiving_file_bytes > 0, LONG_WAIT);
                QDir(p.folder).removeRecursively();
            }
            p.chunk(QByteArray(1048576, 'v'));
        }
        // All bytes have arrived before the folder goes, so nothing is wrong until FILE_END tries
        // to save. By then the sender has finished, and no FILE_CANCEL is due.
        if (failure == 3) {
            QTRY_COMPARE_WITH_TIMEOUT(p.w.receiving_file_bytes, qint64(4194304), LONG_WAIT);
            QDir(p.folder).removeRecursively();
        }
        p.end();
        QTRY_COMPARE_WITH_TIMEOUT(status_of(p.w, 0), "❌ Error: " + error, LONG_WAIT);
        // Lifted as soon as the failure has been seen, so that the later steps of the test write
        // files without a limit.
        limit.reset();
        QCOMPARE(p.w.status_label->text(), "Status: ❌ File save failed: " + error);
        QVERIFY(!has_cancel_button(p.w, 0));
        QVERIFY(!p.w.receiving_file_spool);
        // Some rows have removed the folder, and it must not have been brought back. Where it
        // still exists it has to be empty.
        if (QDir(p.folder).exists()) {
            QCOMPARE(entries(p.folder), QStringList());
        }
        QVERIFY(boxes.titles.isEmpty());
        // The log line tells at which step the failure was noticed: at the end, at a chunk, or
        // already at the start.
        if (failure == 3) {
            QVERIFY(log.contains("File end error: " + error));
        } else if (failure == 1 || failure == 2) {
            QVERIFY(log.contains("File chunk error: " + error));
        } else {
            QVERIFY(log.contains("FILE START: Cannot save victim.bin: " + error));
        }
        if (tells_peer) {
            QVERIFY(p.next_type() == std::optional(DataPacketType::FILE_CANCEL));
            // The sender answers as a well-behaved one does; the reason stays on the status
            // line.
            p.cancel();
            QVERIFY(ScriptedPeer::logged(log, "FILE CANCEL: "));
            QCOMPARE(p.w.status_label->text(), "Status: ❌ File save failed: " + error);
        }
        // The program goes on: the next file arrives.
        QDir().mkpath(p.folder);
        p.w.download_directory = p.folder;
        p.start("after.txt|2");
        p.chunk("ok");
        p.end();
        // Row 1, because the failed transfer keeps its row 0.
        QTRY_COMPARE_WITH_TIMEOUT(status_of(p.w, 1), QStringLiteral("✅ Received"), LONG_WAIT);
        QCOMPARE(read_file(p.path("after.txt")), QByteArray("ok"));
    }

    // The receiver cannot save, tells the sender, and the sender's own FILE_CANCEL comes
    // back: the receiver still says why the file failed.
    void receiver_failure_keeps_its_reason() {
        diag::Capture log;
        Session s;
        QVERIFY(s.ready());
        // Removed after the sessions are up, so the receive fails when it tries to open its
        // temporary file.
        QVERIFY(QDir(s.folder_b.path()).removeRecursively());
        s.send_from_a(make_file(s.sources.path(), "big.bin", 200 * CHUNK, false));
        QTRY_COMPARE_WITH_TIMEOUT(status_of(s.a, 0), QStringLiteral("🚫 Cancelled"), LONG_WAIT);
        QTRY_VERIFY_WITH_TIMEOUT(s.a.sending_file_transfer == nullptr, LONG_WAIT);
        QVERIFY(log.contains("FILE SEND: Cancelled")); // so a FILE_CANCEL went back to b
        // One FILE CANCEL line on each side (both windows log to the same capture).
        QTRY_COMPARE_WITH_TIMEOUT(log.lines().count("FILE CANCEL: Transfer cancelled by peer"), 2,
                                  LONG_WAIT);
        // Read after both cancel lines are in the log, when the peer's answer has been handled and
        // could already have overwritten the reason.
        QCOMPARE(status_of(s.b, 0), QStringLiteral("❌ Error: No such file or directory"));
        QCOMPARE(s.b.status_label->text(),
                 QStringLiteral("Status: ❌ File save failed: No such file or directory"));
        QCOMPARE(s.a.status_label->text(),
                 QStringLiteral("Status: File transfer cancelled by peer"));
    }

    // The row ends before the box shows: no Cancel is left beside "✅ Received".
    void received_row_while_the_box_is_open() {
        ScriptedPeer p;
        QVERIFY(p.session_frames_read());
        // -1 means no box has been seen yet, which keeps that case apart from a count of 0, the
        // wanted result.
        int cancels_beside_box = -1;
        QTimer look;
        look.setInterval(5);
        QObject::connect(&look, &QTimer::timeout, [&] {
            const QList<QMessageBox*> boxes = file_received_boxes();
            if (!boxes.isEmpty()) {
                // Stopped before the box is closed, so that a later tick cannot count a second
                // time.
                look.stop();
                cancels_beside_box = shown_cancel_buttons(p.w);
                boxes.first()->done(QMessageBox::Ok);
            }
        });
        look.start();
        p.start("one.txt|3");
        p.chunk("one");
        p.end();
        QTRY_VERIFY_WITH_TIMEOUT(cancels_beside_box >= 0, LONG_WAIT);
        QCOMPARE(status_of(p.w, 0), QStringLiteral("✅ Received"));
        QCOMPARE(cancels_beside_box, 0);
    }

    // Thousands of small files in a row, as a hostile peer sends them: one "File Received"
    // box, no event loop inside a frame handler, so the stack never grows with the count.
    void thousands_of_files_one_box() {
        constexpr int FILES = 2000;
        ScriptedPeer p;
        QVERIFY(p.session_frames_read());
        // The loop level goes up with each nested exec(), but not when the test waits by
        // processing events. The value taken here is what the frame handlers should see, and a box
        // that ran its own loop inside a handler would raise it.
        const int base_level = QThread::currentThread()->loopLevel();
        // Runs right after each FILE_END handler, at the loop level it ran at.
        int ends = 0;
        int deepest = base_level;
        // The context object of the connection below. It is declared after p and so destroyed
        // first, which cuts the connection while the counters it writes to still exist.
        QObject probe;
        QObject::connect(
            p.w.listener_thread.get(), &SocketListener::file_end_received, &probe,
            [&] {
                ++ends;
                deepest = std::max(deepest, QThread::currentThread()->loopLevel());
            },
            Qt::QueuedConnection);
        // Should a box run a loop of its own, close it, so the run ends and fails rather
        // than hangs.
        int most_boxes = 0;
        QTimer watch;
        watch.setInterval(5);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            // Samples the number of open boxes while the burst is being worked off, since a look
            // at the end alone would miss boxes that came and went.
            most_boxes = std::max(most_boxes, int(file_received_boxes().size()));
            if (QThread::currentThread()->loopLevel() > base_level) {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    box->done(QMessageBox::Ok);
                }
            }
        });
        watch.start();
        // The loop does not return to the event loop, so the frames pile up and the window handles
        // them in one long run once the wait below begins.
        for (int i = 0; i < FILES; ++i) {
            p.start(QByteArray("f") + QByteArray::number(i) + ".txt|1");
            p.chunk("x");
            p.end();
        }
        QTRY_COMPARE_WITH_TIMEOUT(ends, FILES, LONG_WAIT);
        QCOMPARE(deepest, base_level);
        // One more count after the last file, because the timer may not have fired since then.
        most_boxes = std::max(most_boxes, int(file_received_boxes().size()));
        QCOMPARE(most_boxes, 1);
        QCOMPARE(p.w.transfer_table->rowCount(), FILES);
        for (int row = 0; row < FILES; ++row) {
            QCOMPARE(status_of(p.w, row), QStringLiteral("✅ Received"));
        }
        QCOMPARE(entries(p.folder).size(), FILES);
        QCOMPARE(p.w.status_label->text(),
                 QStringLiteral("Status: ✅ File %1 received").arg(isolated("f1999.txt")));
        // The one box was opened for the first file and keeps its text; the files that came later
        // are reported only through the added line.
        QMessageBox* box = file_received_boxes().value(0);
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("File saved:\n\n%1\n\nSize: 0.00 MB\nLocation: %2")
                                  .arg(isolated("f0.txt"), p.folder));
        // 2000 files less the one named in the box. It is awaited rather than compared at once, so
        // the text may be updated a little after the last file was handled.
        QTRY_COMPARE_WITH_TIMEOUT(box->informativeText(),
                                  QStringLiteral("1999 more files received since this one"),
                                  LONG_WAIT);
        QCOMPARE(QApplication::activeModalWidget(), box); // what the tests' box closers find
        // Closed, it goes; the next file opens a box of its own.
        const QPointer<QMessageBox> closed = box;
        box->done(QMessageBox::Ok);
        QTRY_VERIFY(!closed);
        p.start("last.txt|1");
        p.chunk("x");
        p.end();
        QTRY_COMPARE_WITH_TIMEOUT(file_received_boxes().size(), 1, LONG_WAIT);
        QVERIFY(file_received_boxes().first()->text().contains(isolated("last.txt")));
        // The count of further files starts afresh with the new box.
        QCOMPARE(file_received_boxes().first()->informativeText(), QString());
        file_received_boxes().first()->done(QMessageBox::Ok);
    }
};

// The tests create widgets, which need a QApplication and not just a QCoreApplication. The include
// after this line brings in the meta-object code for the class, as Q_OBJECT requires when a class
// is defined in a source file.
QUORVANE_TEST_MAIN(TestFileTransfer, QApplication)
#include "test_file_transfer.moc"
