// The network choice without a running Tor: bridge lines checked line by line, the torrc of
// each mode (and the real tor accepting it with --verify-config, which touches no network),
// and the bootstrap reports of the control port.

#include "support/test_support.h"
#include "tor/bootstrap.h"
#include "tor/tor_network.h"
#include "tor/tor_supervisor.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <stdexcept>

using namespace testing_support;

namespace {

// Checks the bridge parser, the settings store, the torrc builder and the bootstrap parsers by
// calling them directly, with no control connection open. In the table-driven cases a slot ending
// in _data fills rows, and Qt Test then runs the slot of the same name once per row. config_for
// supplies the configuration that build_torrc turns into text, and that text is either searched as
// a string or handed to /usr/bin/tor by verify_with_tor. Bootstrap rows go through reply_of, which
// builds a TorReply by hand instead of reading one from a socket. Apart from the environment
// prepared once at the start, the slots share no changing state.
const QString GOOD_CERT =
    QStringLiteral("ssH+9rP8dG2NLDN2XuFw63hIO/9MNNinLmxQDpVa+7kTOa9/m+tGWT1SmSYpQ9uTBGa6Hw");
// 40 hex digits with upper and lower case mixed, so the rows that expect the line back unchanged
// also show that both cases are accepted and neither is converted.
const QString FINGERPRINT = QStringLiteral("0123456789ABCDEF0123456789abcdef01234567");

// The address is the one variable part, so the same line serves for valid addresses and for
// refused ones. The three values go into one arg() call, which fills the placeholders in a single
// pass. The default address is from a range reserved for documentation.
QString good_line(const QString& address = QStringLiteral("192.0.2.1:443")) {
    return QStringLiteral("obfs4 %1 %2 cert=%3 iat-mode=0").arg(address, FINGERPRINT, GOOD_CERT);
}

// Stands in for a parsed control port answer. Each text becomes one reply line whose optional
// second member stays empty.
TorReply reply_of(int status, const QList<QByteArray>& lines) {
    TorReply reply;
    reply.status = status;
    for (const QByteArray& text : lines) {
        reply.lines.append(TorReplyLine{text, std::nullopt});
    }
    return reply;
}

// Bridge lines are filled in for each mode, not just Obfs4. That is what gives the "absent" checks
// of torrc_text their meaning: with Direct or Snowflake the lines are present in the configuration
// and still must not reach the torrc.
OwnTorConfig config_for(TorNetworkMode mode, const QString& data_dir) {
    OwnTorConfig config;
    config.data_dir = data_dir;
    config.owner_pid = QCoreApplication::applicationPid();
    config.network.mode = mode;
    config.network.bridge_lines = good_line();
    return config;
}

// tor --verify-config on the text: (exit code, output).
std::pair<int, QString> verify_with_tor(const QString& torrc_text, const QString& dir) {
    // The file name is fixed, so each caller passes a temporary directory of its own.
    const QString path = dir + QStringLiteral("/torrc");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(torrc_text.toUtf8()) < 0) {
        return {-1, QStringLiteral("cannot write %1").arg(path)};
    }
    // Closing flushes the buffered text to disk; tor is started next and has to find the whole
    // file.
    file.close();
    QProcess tor;
    // Both output streams are read as one, because the callers search the output for tor's verdict
    // and print it when a check fails.
    tor.setProcessChannelMode(QProcess::MergedChannels);
    // The empty defaults file keeps a system-wide torrc-defaults out of the result, so the verdict
    // depends on the given text alone.
    tor.start(QStringLiteral("/usr/bin/tor"),
              {QStringLiteral("--verify-config"), QStringLiteral("-f"), path,
               QStringLiteral("--defaults-torrc"), QStringLiteral("/dev/null")});
    if (!tor.waitForFinished(60000)) {
        // After the kill the process is waited for as well, so that the QProcess is not destroyed
        // while its child still runs.
        tor.kill();
        tor.waitForFinished();
        return {-1, QStringLiteral("tor did not finish")};
    }
    return {tor.exitCode(), QString::fromUtf8(tor.readAll())};
}

} // namespace

class TestTorNetwork : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the first slot, so the settings and processes used below see the isolated
    // environment.
    void initTestCase() { isolate_environment(); }

    // Rows with an empty error expect exactly the listed lines; rows with an error expect no lines
    // whatever. The line number in an error counts physical lines, blank lines and comments
    // included, so it matches what the user sees in the input field.
    void bridge_lines_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("error"); // the start of the expected error, or empty

        const QString plain = good_line();
        QTest::newRow("one line") << plain << QStringList{plain} << QString();
        // The keyword that starts such a line in a torrc is optional in the input and dropped from
        // the result; build_torrc puts it in front again.
        QTest::newRow("Bridge prefix")
            << QStringLiteral("Bridge ") + plain << QStringList{plain} << QString();
        QTest::newRow("IPv6") << good_line(QStringLiteral("[2001:db8::1]:9001"))
                              << QStringList{good_line(QStringLiteral("[2001:db8::1]:9001"))}
                              << QString();
        // The fingerprint may be left out, and iat-mode=2 is the highest accepted value.
        const QString no_fp =
            QStringLiteral("obfs4 198.51.100.7:80 cert=%1 iat-mode=2").arg(GOOD_CERT);
        QTest::newRow("no fingerprint") << no_fp << QStringList{no_fp} << QString();
        // Trailing carriage returns, tabs and leading blanks are trimmed, and comments and blank
        // lines skipped. The two remaining lines keep their input order, the second without its
        // Bridge keyword.
        QTest::newRow("comments, blanks, CRLF, tabs")
            << QStringLiteral("# my bridges\r\n\r\n  %1\t\r\n\n# end\nBridge %2\n")
                   .arg(plain, no_fp)
            << QStringList{plain, no_fp} << QString();
        QTest::newRow("other transport")
            << QStringLiteral("%1\nmeek_lite 192.0.2.2:443 url=https://example.com/").arg(plain)
            << QStringList{} << QStringLiteral("Bridge line 2 is not valid (not an obfs4 bridge)");
        QTest::newRow("missing cert")
            << QStringLiteral("\nobfs4 192.0.2.1:443 %1 iat-mode=0").arg(FINGERPRINT)
            << QStringList{}
            << QStringLiteral("Bridge line 2 is not valid (missing cert=): obfs4 192.0.2.1:443 ");
        QTest::newRow("missing iat-mode")
            << QStringLiteral("obfs4 192.0.2.1:443 %1 cert=%2").arg(FINGERPRINT, GOOD_CERT)
            << QStringList{} << QStringLiteral("Bridge line 1 is not valid (missing iat-mode=)");
        // One above the highest accepted value, 2.
        QTest::newRow("bad iat-mode")
            << QStringLiteral("obfs4 192.0.2.1:443 cert=%1 iat-mode=3").arg(GOOD_CERT)
            << QStringList{}
            << QStringLiteral("Bridge line 1 is not valid (iat-mode must be 0, 1 or 2)");
        // 65535 is the highest port, so this is one too many. The expected text has no closing
        // bracket because the test compares just the start of the error.
        QTest::newRow("bad port") << good_line(QStringLiteral("192.0.2.1:65536")) << QStringList{}
                                  << QStringLiteral("Bridge line 1 is not valid (bad address");
        QTest::newRow("no port") << good_line(QStringLiteral("192.0.2.1")) << QStringList{}
                                 << QStringLiteral("Bridge line 1 is not valid (bad address");
        QTest::newRow("bad fingerprint")
            << QStringLiteral("# x\nobfs4 192.0.2.1:443 0123XYZ cert=%1 iat-mode=0").arg(GOOD_CERT)
            << QStringList{} << QStringLiteral("Bridge line 2 is not valid (bad fingerprint");
        QTest::newRow("a second torrc option in the line")
            << QStringLiteral("%1\rSocksPort 0.0.0.0:9150").arg(plain) << QStringList{}
            << QStringLiteral("Bridge line 1 is not valid (only printable ASCII");
        // With a real newline the option is a line of its own, and fails because it does not begin
        // as an obfs4 bridge.
        QTest::newRow("a torrc option on its own line")
            << QStringLiteral("%1\nSocksPort 0.0.0.0:9150").arg(plain) << QStringList{}
            << QStringLiteral("Bridge line 2 is not valid (not an obfs4 bridge): SocksPort");
        // The escape makes a single backslash at the end of the line. In a torrc that joins the
        // following line to this one, so the field is refused although it has the form key=value.
        QTest::newRow("a line continued into the next")
            << QStringLiteral("obfs4 192.0.2.1:443 cert=%1 iat-mode=0 x=\\").arg(GOOD_CERT)
            << QStringList{} << QStringLiteral("Bridge line 1 is not valid (bad field");
        // An escape character followed by [2J clears a terminal. The row also feeds the check in
        // bridge_lines that the error does not repeat such characters.
        QTest::newRow("control character")
            << QStringLiteral("obfs4 192.0.2.1:443 cert=%1\x1b[2J iat-mode=0").arg(GOOD_CERT)
            << QStringList{} << QStringLiteral("Bridge line 1 is not valid (only printable ASCII");
        // Input with nothing but comments and blanks gets the same error as empty input, without a
        // line number, as there is no line to blame.
        QTest::newRow("no lines at all")
            << QStringLiteral("\n# only a comment\n  \n") << QStringList{}
            << QStringLiteral("No obfs4 bridge lines");
        QTest::newRow("empty") << QString() << QStringList{}
                               << QStringLiteral("No obfs4 bridge lines");
    }

    // An empty error column selects the success branch. There the list is compared exactly, order
    // included; in the other branch the start of the error must match and the list must be empty.
    void bridge_lines() {
        QFETCH(QString, text);
        QFETCH(QStringList, lines);
        QFETCH(QString, error);
        const BridgeLines parsed = parse_obfs4_bridges(text);
        if (error.isEmpty()) {
            QVERIFY2(parsed.ok(), qPrintable(parsed.error));
            QCOMPARE(parsed.lines, lines);
        } else {
            QVERIFY(!parsed.ok());
            QVERIFY2(parsed.error.startsWith(error), qPrintable(parsed.error));
            QVERIFY(parsed.lines.isEmpty());
            // What the user sees stays one printable line.
            for (const QChar c : parsed.error) {
                // Refuses the control characters below 0x20, newline and tab among them, and 0x7f.
                // Characters above 0x7f pass.
                QVERIFY2(c.unicode() >= 0x20 && c.unicode() != 0x7f, qPrintable(parsed.error));
            }
        }
    }

    // The steps build on one settings file: read while empty, written, read back, then spoiled by
    // hand. The first read has to come before the store, or the defaults would not be tested.
    void settings_round_trip() {
        QTemporaryDir dir;
        QSettings settings(dir.filePath(QStringLiteral("s.ini")), QSettings::IniFormat);
        QCOMPARE(load_tor_network_settings(settings), TorNetworkSettings{});
        // Snowflake together with obfs4 lines is deliberate: the lines must survive in the
        // settings while another mode is chosen.
        const TorNetworkSettings network{TorNetworkMode::Snowflake, good_line()};
        store_tor_network_settings(settings, network);
        QCOMPARE(settings.value(KEY_TOR_NETWORK).toString(), QStringLiteral("snowflake"));
        QCOMPARE(load_tor_network_settings(settings), network);
        // An unknown word in the file, as from a hand edit, falls back to Direct instead of
        // failing the load.
        settings.setValue(KEY_TOR_NETWORK, QStringLiteral("carrier-pigeon"));
        QCOMPARE(load_tor_network_settings(settings).mode, TorNetworkMode::Direct);
        // The list is written out by hand, so a new mode has to be added here to have its key
        // tested.
        for (const TorNetworkMode mode : {TorNetworkMode::Direct, TorNetworkMode::Obfs4,
                                          TorNetworkMode::Snowflake, TorNetworkMode::Existing}) {
            QCOMPARE(tor_network_mode_from_key(tor_network_mode_key(mode)), mode);
        }
    }

    // Entries are substrings of the torrc, not whole lines. Modes travel as int and are cast back
    // in torrc_text. Existing has no row because build_torrc refuses it, as torrc_refusals shows.
    void torrc_text_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("absent");
        // Expected in each mode. Both ports are bound to loopback, and the owner process is this
        // test, the same id that config_for enters.
        const QStringList common{
            QStringLiteral("SocksPort 127.0.0.1:9150"),
            QStringLiteral("ControlPort 127.0.0.1:9151"), QStringLiteral("CookieAuthentication 1"),
            QStringLiteral("Log notice stdout"),
            QStringLiteral("__OwningControllerProcess %1").arg(QCoreApplication::applicationPid())};
        QTest::newRow("direct") << int(TorNetworkMode::Direct) << common
                                << QStringList{QStringLiteral("UseBridges"),
                                               QStringLiteral("ClientTransportPlugin")};
        QTest::newRow("obfs4")
            << int(TorNetworkMode::Obfs4)
            << common + QStringList{QStringLiteral("UseBridges 1"),
                                    QStringLiteral(
                                        "ClientTransportPlugin obfs4 exec /usr/bin/obfs4proxy"),
                                    QStringLiteral("Bridge ") + good_line()}
            << QStringList{QStringLiteral("snowflake")};
        // For url, front and ice just the keys are expected, so their values can change without
        // touching this row. The absent "obfs4" covers both the plugin line and the bridge lines
        // that config_for supplied.
        QTest::newRow("snowflake")
            << int(TorNetworkMode::Snowflake)
            << common + QStringList{QStringLiteral("UseBridges 1"),
                                    QStringLiteral("ClientTransportPlugin snowflake exec "
                                                   "/usr/bin/snowflake-client"),
                                    QStringLiteral("Bridge snowflake 192.0.2.3:80 "),
                                    QStringLiteral(" url=https://"),
                                    QStringLiteral(" front="),
                                    QStringLiteral(" ice=stun:")}
            << QStringList{QStringLiteral("obfs4")};
    }

    void torrc_text() {
        QFETCH(int, mode);
        QFETCH(QStringList, present);
        QFETCH(QStringList, absent);
        // A folder name with a space, a quote and a backslash: quoted and escaped.
        const QString data_dir = QStringLiteral("/tmp/my \"tor\" \\dir");
        const QString torrc = build_torrc(config_for(TorNetworkMode(mode), data_dir));
        // Split for the last check, which needs a whole line; the loops search the unsplit text.
        const QStringList lines = torrc.split(QLatin1Char('\n'));
        for (const QString& want : present) {
            QVERIFY2(torrc.contains(want), qPrintable(want + QStringLiteral("\n") + torrc));
        }
        for (const QString& unwanted : absent) {
            QVERIFY2(!torrc.contains(unwanted), qPrintable(unwanted));
        }
        // The folder name contains two quotes and one backslash. Each quote comes out as \" and
        // the backslash as \\, with the whole path in quotes. Comparing the complete line also
        // catches anything left over behind the closing quote.
        QVERIFY(lines.contains(QStringLiteral("DataDirectory \"/tmp/my \\\"tor\\\" \\\\dir\"")));
    }

    // One configuration is changed step by step, and each step must end in std::invalid_argument
    // instead of a torrc.
    void torrc_refusals() {
        OwnTorConfig config = config_for(TorNetworkMode::Obfs4, QStringLiteral("/tmp/x"));
        config.network.bridge_lines = QStringLiteral("obfs4 192.0.2.1:443 iat-mode=0");
        try {
            // Caught by hand instead of with the macro, because the message is checked too: the
            // parser's error has to arrive with its line number.
            build_torrc(config);
            QFAIL("bad bridge lines were accepted");
        } catch (const std::invalid_argument& e) {
            QVERIFY2(QString::fromUtf8(e.what()).startsWith(
                         QStringLiteral("Bridge line 1 is not valid (missing cert=)")),
                     e.what());
        }
        // Existing uses a Tor that somebody else runs, so there is no torrc to build for it.
        config.network.mode = TorNetworkMode::Existing;
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, build_torrc(config));
        config.network.mode = TorNetworkMode::Direct;
        // Quoting would not help against a newline: the rest of the path would become a torrc line
        // of its own, here another SocksPort. Such a path is refused, not escaped.
        config.data_dir = QStringLiteral("/tmp/a\nSocksPort 0.0.0.0:1");
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, build_torrc(config));
    }

    // The real tor reads each generated torrc as meant: --verify-config parses and checks
    // it (bridge lines, transport plugins, quoting) and exits without touching any network.
    void tor_accepts_torrc_data() {
        QTest::addColumn<int>("mode");
        QTest::newRow("direct") << int(TorNetworkMode::Direct);
        QTest::newRow("obfs4") << int(TorNetworkMode::Obfs4);
        QTest::newRow("snowflake") << int(TorNetworkMode::Snowflake);
    }

    void tor_accepts_torrc() {
        QFETCH(int, mode);
        QTemporaryDir dir;
        // A space and quotes in a real folder name, so tor's own parser has to undo the escaping
        // that torrc_text compares as text.
        const QString data_dir = dir.filePath(QStringLiteral("tor \"data\""));
        QVERIFY(QDir().mkpath(data_dir));
        // Access for the owner alone, as tor wants for its data directory.
        QFile::setPermissions(data_dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner);
        const auto [code, output] =
            verify_with_tor(build_torrc(config_for(TorNetworkMode(mode), data_dir)), dir.path());
        QVERIFY2(code == 0, qPrintable(output));
        // The exit code and tor's own sentence must agree before the torrc counts as accepted.
        QVERIFY2(output.contains(QStringLiteral("Configuration was valid")), qPrintable(output));
    }

    // ... and refuses what it cannot use, so that its yes above means something.
    void tor_refuses_broken_torrc_data() {
        // The extra text goes through config.extra into the torrc as it is, which is how these
        // rows get past the checks in build_torrc.
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("extra");
        // 300 does not fit in an address byte. The good bridge from config_for is still in the
        // torrc, so this added line is what tor objects to.
        QTest::newRow("bad bridge address")
            << int(TorNetworkMode::Obfs4)
            << QStringLiteral("Bridge obfs4 192.0.2.300:443 cert=%1 iat-mode=0").arg(GOOD_CERT);
        // Direct writes no Bridge line, so the option has nothing to use.
        QTest::newRow("bridges without a bridge")
            << int(TorNetworkMode::Direct) << QStringLiteral("UseBridges 1");
        // The quote after /tmp/a ends the string early and leaves b" behind it, which is what
        // build_torrc's escaping prevents for DataDirectory.
        QTest::newRow("a path quoted without escapes")
            << int(TorNetworkMode::Direct) << QStringLiteral("CacheDirectory \"/tmp/a\"b\"");
    }

    void tor_refuses_broken_torrc() {
        QFETCH(int, mode);
        QFETCH(QString, extra);
        QTemporaryDir dir;
        OwnTorConfig config = config_for(TorNetworkMode(mode), dir.path());
        config.extra = extra;
        const auto [code, output] = verify_with_tor(build_torrc(config), dir.path());
        QVERIFY2(code != 0, qPrintable(output));
        QVERIFY2(!output.contains(QStringLiteral("Configuration was valid")), qPrintable(output));
    }

    // The is_event column picks the parser. In rows with parsed set to false the columns after it
    // are mere fillers and are not compared.
    void bootstrap_reports_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("is_event"); // else a GETINFO reply
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<int>("progress");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<bool>("problem");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("recommendation");

        QTest::newRow("notice") << 650
                                << QByteArray("STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=45 "
                                              "TAG=requesting_descriptors SUMMARY=\"Asking for "
                                              "relay descriptors\"")
                                << true << true << 45 << "requesting_descriptors"
                                << "Asking for relay descriptors" << false << ""
                                << ""
                                << "";
        // The values in quotes contain blanks and arrive without the quotes. COUNT, HOST and
        // HOSTADDR have no column: they may be present without disturbing the others.
        QTest::newRow("warn")
            << 650
            << QByteArray("STATUS_CLIENT WARN BOOTSTRAP PROGRESS=14 TAG=handshake_dir "
                          "SUMMARY=\"Handshaking with a relay\" WARNING=\"Network is "
                          "unreachable\" REASON=NOROUTE COUNT=1 RECOMMENDATION=warn "
                          "HOST=0000000000000000000000000000000000000000 HOSTADDR=10.77.0.1:7000")
            << true << true << 14 << "handshake_dir"
            << "Handshaking with a relay" << true << "Network is unreachable"
            << "NOROUTE"
            << "warn";
        QTest::newRow("done") << 650
                              << QByteArray("STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=100 TAG=done "
                                            "SUMMARY=\"Done\"")
                              << true << true << 100 << "done"
                              << "Done" << false << ""
                              << ""
                              << "";
        QTest::newRow("phase reply")
            << 250
            << QByteArray("status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=0 TAG=starting "
                          "SUMMARY=\"Starting\"")
            << false << true << 0 << "starting"
            << "Starting" << false << ""
            << ""
            << "";
        QTest::newRow("phase reply, refused")
            << 552 << QByteArray("Unrecognized key \"status/bootstrap-phase\"") << false << false
            << 0 << ""
            << "" << false << ""
            << ""
            << "";
        // The right kind of event, but its action is not BOOTSTRAP, so there is no result.
        QTest::newRow("other client status")
            << 650 << QByteArray("STATUS_CLIENT NOTICE CIRCUIT_ESTABLISHED") << true << false << 0
            << ""
            << "" << false << ""
            << ""
            << "";
        QTest::newRow("other event")
            << 650 << QByteArray("HS_DESC UPLOADED abc NO_AUTH $AAAA") << true << false << 0 << ""
            << "" << false << ""
            << ""
            << "";
        // One above 100. The report is dropped as a whole, not clamped to 100.
        QTest::newRow("progress out of range")
            << 650 << QByteArray("STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=101 TAG=done") << true
            << false << 0 << ""
            << "" << false << ""
            << ""
            << "";
        // PROGRESS=5 is readable before the broken quote, but a line that cannot be read to its
        // end gives no partial status.
        QTest::newRow("unterminated quote")
            << 650 << QByteArray("STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=5 SUMMARY=\"Conn") << true
            << false << 0 << ""
            << "" << false << ""
            << ""
            << "";
    }

    void bootstrap_reports() {
        QFETCH(int, status);
        QFETCH(QByteArray, line);
        QFETCH(bool, is_event);
        QFETCH(bool, parsed);
        // An event is a single line, while a GETINFO answer ends with a separate OK line, so the
        // phase parser has to find its line among two.
        const TorReply reply =
            is_event ? reply_of(status, {line}) : reply_of(status, {line, QByteArray("OK")});
        const std::optional<BootstrapStatus> s =
            is_event ? parse_bootstrap_event(reply) : parse_bootstrap_phase(reply);
        QCOMPARE(s.has_value(), parsed);
        // An event is never read as a reply, nor the other way round.
        QVERIFY(!(is_event ? parse_bootstrap_phase(reply) : parse_bootstrap_event(reply)));
        if (!s) {
            return;
        }
        // QTEST compares with the named column of the current row, so those columns need no fetch
        // above.
        QTEST(s->progress, "progress");
        QTEST(s->tag, "tag");
        QTEST(s->summary, "summary");
        QTEST(s->problem, "problem");
        QTEST(s->warning, "warning");
        QTEST(s->reason, "reason");
        QTEST(s->recommendation, "recommendation");
    }

    void report_texts() {
        BootstrapStatus s;
        s.progress = 45;
        s.summary = QStringLiteral("Loading relay descriptors");
        QCOMPARE(
            tor_progress_text(s),
            QStringLiteral("Tor is connecting to the network: 45% (Loading relay descriptors)"));
        s.progress = 14;
        s.summary = QStringLiteral("Handshaking with a relay");
        // The reason is passed apart from the status, just as the supervisor's stuck signal
        // carries both. The function adds the full stop itself, so the reason comes without one.
        QCOMPARE(tor_stuck_text(s, QStringLiteral("No route to host")),
                 QStringLiteral("Tor is stuck at 14% (Handshaking with a relay): No route to host. "
                                "Check the network connection, or use a bridge (File > Tor "
                                "Network...). Still trying..."));
    }
};

// No window system is needed. The .moc include has to follow the class, since its Q_OBJECT stands
// in a .cpp file.
QTEST_GUILESS_MAIN(TestTorNetwork)
#include "test_tor_network.moc"
