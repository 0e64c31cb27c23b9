// Hostile nicknames, chat messages and file names on real windows joined over loopback TCP:
// markup shows literally, and no bidi control or control character of the text survives
// into what the user reads; each shown text sits in one first-strong isolate of its own, so
// right-to-left text cannot reorder the words around it. What is stored and sent keeps the
// text as it was; a received file whose name holds such a character is saved under a plain
// fallback name, so the name on disk cannot disguise its extension either.

#include "support/window_support.h"
#include "transfer/file_protocol.h"
#include "ui/widget_helpers.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>

using namespace testing_support;
using namespace Qt::Literals::StringLiterals;

namespace {

// The bidi formatting and control characters of text, as "U+XXXX" words.
QString controls_in(const QString& text) {
    QStringList found;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029 ||
            (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || u == 0x200E ||
            u == 0x200F || u == 0x061C) {
            found << QStringLiteral("U+%1").arg(uint(u), 4, 16, QLatin1Char('0')).toUpper();
        }
    }
    return found.join(QLatin1Char(' '));
}

const QString ONE_PAIR = QStringLiteral("U+2068 U+2069");

struct HostileText {
    const char* tag;
    QString text;
    QString shown;    // what is shown of it, inside the isolate
    QString received; // what is shown of it as a received file name (the saved name): a
                      // name with a control or bidi character is saved under the fallback
};

// Hostile characters sit inside the texts: a nickname is trimmed at both ends on receipt.
QList<HostileText> hostile_texts() {
    const QString fallback = QString::fromLatin1(transfer::FALLBACK_FILE_NAME);
    return {
        {"markup", u"<b>x</b>&amp;"_s, u"<b>x</b>&amp;"_s, u"b>&amp;"_s},
        {"RLO before an extension", u"\u202Egnp.exe"_s, u"\uFFFDgnp.exe"_s, fallback},
        {"LRO, LRE, RLE, PDF", u"a\u202Db\u202Ac\u202Bd\u202Ce"_s,
         u"a\uFFFDb\uFFFDc\uFFFDd\uFFFDe"_s, fallback},
        {"LRI PDI pair", u"a\u2066b\u2069c"_s, u"a\uFFFDb\uFFFDc"_s, fallback},
        {"RLI and FSI left open", u"a\u2067b\u2068c"_s, u"a\uFFFDb\uFFFDc"_s, fallback},
        {"lone PDI", u"a\u2069b"_s, u"a\uFFFDb"_s, fallback},
        {"lone PDF", u"a\u202Cb"_s, u"a\uFFFDb"_s, fallback},
        {"RLM, LRM, ALM", u"Bob\u200F\u200E\u061C!"_s, u"Bob\uFFFD\uFFFD\uFFFD!"_s, fallback},
        {"NUL and C0", u"a\0b\u0001c\u001B[31md\te"_s, u"a\uFFFDb\uFFFDc\uFFFD[31md\uFFFDe"_s,
         fallback},
        {"line breaks", u"one\ntwo\r\nthree\u2028four\u2029five"_s,
         u"one\uFFFDtwo\uFFFD\uFFFDthree\uFFFDfour\uFFFDfive"_s, fallback},
        {"DEL and C1", u"a\u007Fb\u0085c\u009Bd"_s, u"a\uFFFDb\uFFFDc\uFFFDd"_s, fallback},
        {"emoji", u"👋🏽 👨\u200D👩\u200D👧 🇩🇪"_s,
         u"👋🏽 👨\u200D👩\u200D👧 🇩🇪"_s,
         u"👋🏽 👨\u200D👩\u200D👧 🇩🇪"_s},
        {"Arabic", u"مرحبا بكم"_s, u"مرحبا بكم"_s, u"مرحبا بكم"_s},
        {"Hebrew and digits", u"שלום 123.txt"_s, u"שלום 123.txt"_s, u"שלום 123.txt"_s},
        {"Hebrew with an override", u"שלום\u202Eabc"_s, u"שלום\uFFFDabc"_s, fallback},
    };
}

void add_hostile_rows() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("received");
    for (const HostileText& h : hostile_texts()) {
        QTest::newRow(h.tag) << h.text << h.shown << h.received;
    }
}

QString list_line(const Quorvane& w, int index) {
    return w.peer_list->item(index)->text();
}

} // namespace

class TestHostileText : public QObject {
    Q_OBJECT

private slots:
    void init() { clear_settings(); }

    void helper_rule_data() {
        add_hostile_rows();
        QString all_controls;
        for (char16_t c = 0; c < 0x20; ++c) {
            all_controls += QChar(c);
        }
        for (char16_t c = 0x7F; c <= 0x9F; ++c) {
            all_controls += QChar(c);
        }
        all_controls += u"\u2028\u2029\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069"
                        u"\u200E\u200F\u061C"_s;
        QTest::newRow("every control replaced")
            << all_controls << QString(all_controls.size(), QChar::ReplacementCharacter)
            << QString();
        // Invisible joiners are part of emoji and scripts, not controls: they stay.
        QTest::newRow("joiners kept") << u"a\u200Db\u200Cc"_s << u"a\u200Db\u200Cc"_s << QString();
    }
    void helper_rule() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        const QString out = neutralize_for_display(text);
        QCOMPARE(out, isolated(shown));
        QCOMPARE(controls_in(out), ONE_PAIR);
        QCOMPARE(neutralize_for_display(QString()), QString()); // nothing to isolate
    }

    void nickname_and_message_data() { add_hostile_rows(); }
    void nickname_and_message() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        ConnectedWindows w;
        w.a.nickname_input->setText(text);
        QCOMPARE(w.a.nickname_input->text(), text);
        QCOMPARE(store().value("local_nickname").toString(), text);
        exchange_keys(w);
        QTRY_COMPARE(w.b.peer_nickname, text); // stored and sent as typed

        QCOMPARE(w.a.local_nickname, text);
        // The list is drawn again when b's nickname reaches a.
        QTRY_COMPARE(list_line(w.a, 0), "Local: " + isolated(shown));
        QCOMPARE(list_line(w.b, 1), "Peer: " + isolated(shown));
        QCOMPARE(controls_in(list_line(w.b, 1)), ONE_PAIR);
        QTRY_VERIFY(history_lines(w.b).contains("--- Peer: " + isolated(shown) + " ---"));

        w.a.chat_input->setText(text);
        QTest::keyClick(w.a.chat_input, Qt::Key_Return);
        const QString line = QStringLiteral("%1: %2").arg(isolated(shown), isolated(shown));
        QTRY_COMPARE(history_lines(w.a).last(), line); // once the frame is written
        QTRY_COMPARE(history_lines(w.b).last(), line);
        QCOMPARE(controls_in(history_lines(w.b).last()), ONE_PAIR + ' ' + ONE_PAIR);
        // Nothing of the text became markup: the rich-text history holds it as characters.
        QVERIFY(!w.b.chat_history->toHtml().contains("<b>x</b>"));
    }

    void received_file_name_data() { add_hostile_rows(); }
    void received_file_name() {
        QFETCH(QString, text);
        QFETCH(QString, received);
        QTemporaryDir downloads;
        ConnectedWindows w;
        w.b.download_directory = downloads.path();
        exchange_keys(w);
        AnonSocket& out = *w.a.current_peer_socket;
        out.send_data(w.a.crypto->encrypt(text.toUtf8() + "|5"), DataPacketType::FILE_START);
        QTRY_COMPARE(w.b.transfer_table->rowCount(), 1);
        QCOMPARE(cell_text(w.b, 0, 0), isolated(received));
        QCOMPARE(w.b.status_label->text(),
                 QStringLiteral("Status: Receiving %1...").arg(isolated(received)));

        MessageBoxCatcher box;
        out.send_data(w.a.crypto->encrypt("hello"), DataPacketType::FILE_CHUNK);
        out.send_data({}, DataPacketType::FILE_END);
        QTRY_VERIFY(box.seen);
        QCOMPARE(status_of(w.b, 0), QStringLiteral("✅ Received"));
        QCOMPARE(box.title, QStringLiteral("File Received"));
        QCOMPARE(box.format, Qt::PlainText);
        QCOMPARE(box.text, QStringLiteral("File saved:\n\n%1\n\nSize: 0.00 MB\nLocation: %2")
                               .arg(isolated(received), downloads.path()));
        QCOMPARE(controls_in(QString(box.text).remove('\n')), ONE_PAIR);
        QCOMPARE(w.b.status_label->text(),
                 QStringLiteral("Status: ✅ File %1 received").arg(isolated(received)));
        QCOMPARE(controls_in(w.b.status_label->text()), ONE_PAIR);
        // On disk the name is the safe name, not the shown one.
        const QString saved = transfer::safe_file_name(text);
        QCOMPARE(QDir(downloads.path()).entryList(QDir::Files), QStringList{saved});
    }

    void sent_file_name_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        for (const HostileText& h : hostile_texts()) {
            if (!h.text.contains(QChar(0)) && !h.text.contains(QLatin1Char('/'))) {
                QTest::newRow(h.tag) << h.text << h.shown; // names a file can have here
            }
        }
    }
    void sent_file_name() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QTemporaryDir sources;
        QTemporaryDir downloads;
        const QString path = QDir(sources.path()).filePath(text);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("hello");
        file.close();
        ConnectedWindows w;
        w.b.download_directory = downloads.path();
        w.a.selected_file_path = path; // chosen first: the key exchange enables sending
        exchange_keys(w);
        MessageBoxCatcher box; // the receiver's "File Received"
        QTest::mouseClick(w.a.send_file_button, Qt::LeftButton);
        QCOMPARE(cell_text(w.a, 0, 0), isolated(shown));
        QTRY_COMPARE(status_of(w.a, 0), QStringLiteral("✅ Sent"));
        QCOMPARE(w.a.status_label->text(),
                 QStringLiteral("Status: ✅ File %1 transferred").arg(isolated(shown)));
        QCOMPARE(controls_in(w.a.status_label->text()), ONE_PAIR);
        QTRY_VERIFY(box.seen);
    }
};

QUORVANE_TEST_MAIN(TestHostileText, QApplication)
#include "test_hostile_text.moc"
