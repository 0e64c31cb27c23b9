// The program's secrets stay inside it: the session key, the Tor control cookie (and the
// SAFECOOKIE answer made from it) and the onion service's private key that ADD_ONION returns
// are never logged, shown or stored. A real session runs between two windows: one publishes
// its onion service through a scripted control port that demands SAFECOOKIE with a cookie
// file made here, the other dials it through a SOCKS proxy fixture; keys are exchanged and
// verified, chat lines go both ways and a small file goes across. Everything written to
// standard output and standard error, every widget's text and every file left in the
// settings folder and home is then searched for each secret in every usual spelling.

#include "base/diag.h"
#include "support/fake_control_port.h"
#include "support/socks_fixture.h"
#include "support/window_support.h"
#include "tor/tor_hidden_service.h"
#include "transfer/file_protocol.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QComboBox>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QtTest>

#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/inotify.h>
#include <thread>

using namespace testing_support;

namespace {

const QByteArray SERVICE_ID = "zkyv6lggb3ijuwrqk3ucnbuqb5x5ebnb7nxh6lfjjpc3zhhwt6p5noqd";

// How often the cookie file was opened, seen through inotify.
class OpenCounter {
public:
    explicit OpenCounter(const QString& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        inotify_add_watch(fd_.get(), QFile::encodeName(path).constData(), IN_OPEN);
    }
    // Opens so far. Thread-safe.
    int opens() {
        std::lock_guard lock(mutex_);
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        while ((n = ::read(fd_.get(), buf, sizeof buf)) > 0) {
            for (ssize_t i = 0; i < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + i);
                opens_ += (e->mask & IN_OPEN) ? 1 : 0;
                i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return opens_;
    }

private:
    UniqueFd fd_;
    std::mutex mutex_;
    int opens_ = 0;
};

// A Tor control port that offers the given methods with a cookie file of its own, answers
// SAFECOOKIE and COOKIE as Tor does, publishes one onion service and hands out its private
// key. It notes how often the cookie had been opened when each command came.
class CookieTor {
public:
    explicit CookieTor(QByteArray methods)
        : methods_(std::move(methods)), cookie_path_(dir_.filePath("control_auth_cookie")) {
        QFile f(cookie_path_);
        f.open(QIODevice::WriteOnly);
        f.write(cookie);
        f.close();
        counter_ = std::make_unique<OpenCounter>(cookie_path_);
        port_ = std::make_unique<FakeControlPort>(
            [this](const QByteArray& command) { return ControlAnswer{answer(command)}; });
    }
    quint16 port() const { return port_->port(); }
    int cookie_opens() { return counter_->opens(); }
    // (command verb, cookie opens when it came), in order.
    QList<QPair<QByteArray, int>> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }

    const QByteArray cookie = random_bytes(32);
    const QByteArray onion_key = "ED25519-V3:" + random_bytes(64).toBase64();
    // The AUTHENTICATE argument the client sent.
    QByteArray authenticate_argument() {
        std::lock_guard lock(mutex_);
        return authenticate_argument_;
    }

private:
    QByteArray answer(const QByteArray& command) {
        const QByteArray verb = command.left(command.indexOf(' '));
        {
            std::lock_guard lock(mutex_);
            log_.append({verb.isEmpty() ? command : verb, counter_->opens()});
        }
        if (command.startsWith("PROTOCOLINFO")) {
            return "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=" + methods_ + " COOKIEFILE=\"" +
                   QFile::encodeName(cookie_path_) + "\"\r\n250-VERSION Tor=\"0.4.9.1\"\r\n" +
                   "250 OK\r\n";
        }
        if (command.startsWith("AUTHCHALLENGE SAFECOOKIE ")) {
            client_nonce_ = QByteArray::fromHex(command.mid(25));
            const QByteArray hash = hmac("Tor safe cookie authentication server-to-controller hash",
                                         cookie + client_nonce_ + server_nonce_);
            return "250 AUTHCHALLENGE SERVERHASH=" + hash.toHex().toUpper() +
                   " SERVERNONCE=" + server_nonce_.toHex().toUpper() + "\r\n";
        }
        if (command.startsWith("AUTHENTICATE")) {
            const QByteArray given = command.mid(13);
            {
                std::lock_guard lock(mutex_);
                authenticate_argument_ = given;
            }
            const QByteArray safe = hmac("Tor safe cookie authentication controller-to-server hash",
                                         cookie + client_nonce_ + server_nonce_)
                                        .toHex()
                                        .toUpper();
            const bool ok = (!client_nonce_.isEmpty() && given == safe) ||
                            given == cookie.toHex().toUpper() ||
                            (methods_ == "NULL" && given.isEmpty());
            return ok ? "250 OK\r\n" : "515 Authentication failed\r\n";
        }
        if (command.startsWith("ADD_ONION")) {
            return "250-ServiceID=" + SERVICE_ID + "\r\n250-PrivateKey=" + onion_key +
                   "\r\n250 OK\r\n650 HS_DESC UPLOADED " + SERVICE_ID + " UNKNOWN $AB12~relay1\r\n";
        }
        return "250 OK\r\n";
    }
    QTemporaryDir dir_;
    const QByteArray methods_;
    const QString cookie_path_;
    const QByteArray server_nonce_ = random_bytes(32);
    QByteArray client_nonce_;
    std::unique_ptr<OpenCounter> counter_;
    std::mutex mutex_;
    QList<QPair<QByteArray, int>> log_;
    QByteArray authenticate_argument_;
    std::unique_ptr<FakeControlPort> port_; // last: it ends before what it answers from
};

// Standard output and standard error go to files while it lives.
class OutputCapture {
public:
    OutputCapture() {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int fd : {1, 2}) {
            saved_[fd - 1] = ::dup(fd);
            const QByteArray path = QFile::encodeName(dir_.filePath(QString::number(fd)));
            const int f = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(f, fd);
            ::close(f);
        }
    }
    ~OutputCapture() { restore(); }
    void restore() {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int fd : {1, 2}) {
            if (saved_[fd - 1] >= 0) {
                ::dup2(saved_[fd - 1], fd);
                ::close(saved_[fd - 1]);
                saved_[fd - 1] = -1;
            }
        }
    }
    QByteArray written(int fd) const {
        QFile f(dir_.filePath(QString::number(fd)));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }

private:
    QTemporaryDir dir_;
    int saved_[2] = {-1, -1};
};

// Every text any widget holds or shows now.
QStringList widget_texts() {
    QStringList out;
    for (QWidget* w : QApplication::allWidgets()) {
        out << w->windowTitle() << w->toolTip() << w->statusTip() << w->whatsThis()
            << w->accessibleName() << w->accessibleDescription();
        for (const QAction* a : w->actions()) {
            out << a->text() << a->toolTip();
        }
        if (auto* label = qobject_cast<QLabel*>(w)) {
            out << label->text();
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            out << button->text();
        } else if (auto* line = qobject_cast<QLineEdit*>(w)) {
            out << line->text() << line->placeholderText();
        } else if (auto* edit = qobject_cast<QTextEdit*>(w)) {
            out << edit->toPlainText() << edit->toHtml();
        } else if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) {
            out << plain->toPlainText();
        } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
            for (int i = 0; i < combo->count(); ++i) {
                out << combo->itemText(i);
            }
        } else if (auto* list = qobject_cast<QListWidget*>(w)) {
            for (int i = 0; i < list->count(); ++i) {
                out << list->item(i)->text();
            }
        } else if (auto* table = qobject_cast<QTableWidget*>(w)) {
            for (int r = 0; r < table->rowCount(); ++r) {
                for (int c = 0; c < table->columnCount(); ++c) {
                    if (const QTableWidgetItem* item = table->item(r, c)) {
                        out << item->text() << item->toolTip();
                    }
                }
            }
        } else if (auto* tabs = qobject_cast<QTabWidget*>(w)) {
            for (int i = 0; i < tabs->count(); ++i) {
                out << tabs->tabText(i);
            }
        } else if (auto* bar = qobject_cast<QProgressBar*>(w)) {
            out << bar->text();
        }
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            out << box->text() << box->informativeText() << box->detailedText();
        }
    }
    out << QApplication::clipboard()->text();
    out.removeAll(QString());
    return out;
}

// Every spelling of a secret that a log line, a text field or a file might carry.
QList<QByteArray> spellings(const QByteArray& secret) {
    return {secret, secret.toHex(), secret.toHex().toUpper(), secret.toBase64(),
            secret.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)};
}

// What the session left behind, searched by the data-driven test below.
struct Evidence {
    QByteArray stdout_bytes;
    QByteArray stderr_bytes;
    QByteArray diag_lines;
    QByteArray widget_texts;
    QByteArray settings_file;
    QByteArray home_files; // everything under the settings folder, home and runtime folder
    std::map<QString, QList<QByteArray>> secrets;
    bool session_ok = false;
    QList<QPair<QByteArray, int>> tor_log;
    int cookie_opens_at_end = -1;
    QString auth_method;
    QByteArray public_key_line; // shown, as it should be: the search does see widget texts
};

Evidence& evidence() {
    static Evidence e;
    return e;
}

} // namespace

class TestSecrets : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void session_ran();
    void no_secret_leaves_data();
    void no_secret_leaves();
    void cookie_read_once_after_protocolinfo();
    void cookie_read_only_for_cookie_methods_data();
    void cookie_read_only_for_cookie_methods();
};

// Runs the whole session once; the test functions below examine what it left.
void TestSecrets::initTestCase() {
    clear_settings();
    Evidence& ev = evidence();
    QStringList texts;
    {
        diag::Capture log;
        OutputCapture output;
        CookieTor tor("SAFECOOKIE,COOKIE");
        Listener socks_port; // something answers where A looks for Tor's SOCKS port
        NetworkEndpoints ea = offline_endpoints();
        ea.socks_port = socks_port.port;
        ea.control_port = tor.port();
        QTemporaryDir downloads;
        {
            Quorvane a(ea);
            QVERIFY(publication_ended(a));
            ev.auth_method = a.tor_service->auth_method();
            a.download_directory = downloads.path();
            SocksFixture proxy(0x00, 0x00, 0x01, ea.service_port); // Tor, as b dials a
            NetworkEndpoints eb = offline_endpoints();
            eb.socks_port = proxy.port();
            Quorvane b(eb);
            texts << widget_texts();
            QStringList box_texts;
            QTimer boxes; // every box that shows is read and closed
            connect(&boxes, &QTimer::timeout, &boxes, [&box_texts] {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    box_texts << widget_texts();
                    box->done(QMessageBox::Ok);
                }
            });
            boxes.start(10);

            b.onion_address_input->setText(a.my_onion_address_display->text());
            QTest::mouseClick(b.connect_button, Qt::LeftButton);
            QTRY_VERIFY(a.current_peer_socket && b.key_exchange_button->isEnabled());
            exchange_keys(a, b);
            QTRY_COMPARE(a.peer_fp_display->text(), b.crypto->get_fingerprint());
            QTRY_COMPARE(b.peer_fp_display->text(), a.crypto->get_fingerprint());
            QTest::mouseClick(a.verify_button, Qt::LeftButton);
            QTest::mouseClick(b.verify_button, Qt::LeftButton);
            texts << widget_texts();

            for (Quorvane* w : {&a, &b}) {
                w->chat_input->setText(QStringLiteral("hello from ") + w->local_nickname);
                QTest::keyClick(w->chat_input, Qt::Key_Return);
            }
            QTRY_COMPARE(history_lines(a).filter(QStringLiteral("hello from")).size(), 2);
            QTRY_COMPARE(history_lines(b).filter(QStringLiteral("hello from")).size(), 2);

            QTemporaryDir outbox;
            const QString file = outbox.filePath(QStringLiteral("note.bin"));
            QFile f(file);
            f.open(QIODevice::WriteOnly);
            f.write(random_bytes(static_cast<int>(transfer::CHUNK_SIZE + 1000)));
            f.close();
            b.selected_file_path = file;
            b.send_encrypted_file();
            QTRY_VERIFY_WITH_TIMEOUT(
                QFile::exists(QDir(downloads.path()).filePath(QStringLiteral("note.bin"))), 20000);
            QTRY_VERIFY(!box_texts.isEmpty());
            texts << widget_texts() << box_texts;

            ev.secrets["session key"] = spellings(a.crypto->session_key());
            ev.public_key_line = a.crypto->get_public_key_bytes().split('\n').value(1);
            diag::error(QStringLiteral("stderr is captured"));
            ev.secrets["Tor cookie"] = spellings(tor.cookie);
            const QByteArray answer = tor.authenticate_argument();
            ev.secrets["SAFECOOKIE answer"] = {answer, answer.toLower()};
            const QByteArray onion_blob = tor.onion_key.mid(tor.onion_key.indexOf(':') + 1);
            ev.secrets["onion service key"] =
                QList<QByteArray>{onion_blob} + spellings(QByteArray::fromBase64(onion_blob));
            // Not reachable from outside CryptoHandler: its PEM form is looked for by the
            // markers any encoding of an EC private key carries.
            ev.secrets["private key (PEM)"] = {"PRIVATE KEY"};
            ev.session_ok = a.crypto->session_key() == b.crypto->session_key() &&
                            !a.crypto->session_key().isEmpty() && !answer.isEmpty();
            texts << widget_texts();
            a.close();
            b.close();
        }
        ev.tor_log = tor.log();
        ev.cookie_opens_at_end = tor.cookie_opens();
        output.restore();
        ev.stdout_bytes = output.written(1);
        ev.stderr_bytes = output.written(2);
        ev.diag_lines = log.lines().join(QLatin1Char('\n')).toUtf8();
    }
    ev.widget_texts = texts.join(QLatin1Char('\n')).toUtf8();
    QFile settings(store().fileName());
    QVERIFY(settings.open(QIODevice::ReadOnly));
    ev.settings_file = settings.readAll();
    QDirIterator it(isolate_environment().path(), QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly)) {
            ev.home_files += f.readAll();
        }
    }
}

void TestSecrets::session_ran() {
    const Evidence& ev = evidence();
    QVERIFY(ev.session_ok);
    QCOMPARE(ev.auth_method, QStringLiteral("SAFECOOKIE"));
    // The searches below look at real output: the session logged, showed and stored things.
    QVERIFY(ev.stdout_bytes.contains("✓ Server listening"));
    QVERIFY(ev.widget_texts.contains(SERVICE_ID + ".onion"));
    QVERIFY(ev.widget_texts.contains("hello from"));
    QVERIFY(ev.settings_file.contains("local_nickname"));
    QVERIFY(ev.widget_texts.contains(ev.public_key_line));
    QVERIFY(ev.stderr_bytes.contains("stderr is captured"));
}

void TestSecrets::no_secret_leaves_data() {
    QTest::addColumn<QString>("place");
    QTest::addColumn<QString>("secret");
    for (const char* place :
         {"stdout", "stderr", "diag lines", "widget texts", "settings file", "files under home"}) {
        for (const auto& [secret, forms] : evidence().secrets) {
            QTest::addRow("%s in %s", qPrintable(secret), place)
                << QString::fromLatin1(place) << secret;
        }
    }
}

void TestSecrets::no_secret_leaves() {
    QFETCH(QString, place);
    QFETCH(QString, secret);
    const Evidence& ev = evidence();
    const std::map<QString, const QByteArray*> places = {
        {"stdout", &ev.stdout_bytes},         {"stderr", &ev.stderr_bytes},
        {"diag lines", &ev.diag_lines},       {"widget texts", &ev.widget_texts},
        {"settings file", &ev.settings_file}, {"files under home", &ev.home_files}};
    const QByteArray& haystack = *places.at(place);
    const QList<QByteArray>& forms = ev.secrets.at(secret);
    for (qsizetype i = 0; i < forms.size(); ++i) {
        QVERIFY(!forms[i].isEmpty());
        // Names the spelling, not the secret: a failure report must not leak it either.
        QVERIFY2(!haystack.contains(forms[i]),
                 qPrintable(QStringLiteral("spelling %1 of %2").arg(i + 1).arg(forms.size())));
    }
}

void TestSecrets::cookie_read_once_after_protocolinfo() {
    const Evidence& ev = evidence();
    QVERIFY(!ev.tor_log.isEmpty());
    QCOMPARE(ev.tor_log.first().first, QByteArray("PROTOCOLINFO"));
    QCOMPARE(ev.tor_log.first().second, 0); // nothing opened it before Tor named it
    for (const auto& [verb, opens] : ev.tor_log.mid(1)) {
        QCOMPARE(opens, 1); // read once, for AUTHCHALLENGE, and never again
    }
    QCOMPARE(ev.cookie_opens_at_end, 1);
}

void TestSecrets::cookie_read_only_for_cookie_methods_data() {
    QTest::addColumn<QByteArray>("methods");
    QTest::addColumn<int>("opens");      // of the cookie file
    QTest::addColumn<QString>("method"); // chosen; "" none, "*" either
    QTest::newRow("safecookie and cookie") << QByteArray("SAFECOOKIE,COOKIE") << 1 << "SAFECOOKIE";
    // Whether a port that offers COOKIE alone is answered at all is left open ("*"): it is
    // read at most once either way.
    QTest::newRow("cookie only") << QByteArray("COOKIE") << 1 << "*";
    QTest::newRow("null, cookie file named") << QByteArray("NULL") << 0 << "NULL";
    QTest::newRow("password only") << QByteArray("HASHEDPASSWORD") << 0 << "";
}

void TestSecrets::cookie_read_only_for_cookie_methods() {
    QFETCH(QByteArray, methods);
    QFETCH(int, opens);
    QFETCH(QString, method);
    CookieTor tor(methods);
    TorHiddenService service(QStringLiteral("127.0.0.1"), tor.port());
    const TorResult result = service.connect_to_tor();
    if (method != QStringLiteral("*")) {
        QCOMPARE(result.first, !method.isEmpty());
        QCOMPARE(service.auth_method(), method);
        QCOMPARE(tor.cookie_opens(), opens);
    } else {
        QVERIFY(tor.cookie_opens() <= opens);
    }
    service.disconnect();
}

QUORVANE_TEST_MAIN(TestSecrets, QApplication)
#include "test_secrets.moc"
