/*
 * Turns the user's network choice and pasted bridge text into the text of a torrc, and moves that
 * choice to and from the settings. A bridge line goes through parse_obfs4_bridges to check_bridge
 * and comes back with single spaces and without its prefix; build_torrc runs the same parse
 * itself, so it does not rely on a caller having done so. A torrc is read line by line, which is
 * why bridge lines and configured paths are checked or quoted before they go in. The parse returns
 * its failures as text, build_torrc throws them. No state is kept between calls.
 */
#include "tor/tor_network.h"

#include <QByteArray>
#include <arpa/inet.h>
#include <cstring>
#include <stdexcept>

namespace {

// How much of a bad line the error quotes: enough to find it among the others.
constexpr qsizetype QUOTED_LINE = 48;

// The public snowflake bridge in the form snowflake-client 2.x reads its SOCKS arguments:
// broker (url=), domain fronting (front=), STUN servers (ice=), TLS fingerprint imitation.
const char SNOWFLAKE_BRIDGE[] =
    "snowflake 192.0.2.3:80 2B280B23E1107BB62ABFC40DDCC8824814F80A72"
    " fingerprint=2B280B23E1107BB62ABFC40DDCC8824814F80A72"
    " url=https://snowflake-broker.torproject.net.global.prod.fastly.net/"
    " front=cdn.sstatic.net"
    " ice=stun:stun.l.google.com:19302,stun:stun.antisip.com:3478,stun:stun.bluesip.net:3478,"
    "stun:stun.dus.net:3478,stun:stun.epygi.com:3478,stun:stun.sonetel.com:3478,"
    "stun:stun.uls.co.za:3478,stun:stun.voipgate.com:3478,stun:stun.voys.nl:3478"
    " utls-imitate=hellorandomizedalpn";

// Accepts 0x20 to 0x7e, so a tab or line break inside a line fails. The later checks of
// check_bridge lean on this: with ASCII alone, Latin-1 bytes and QString positions agree.
bool printable_ascii(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e) {
            return false;
        }
    }
    return true;
}

// Makes user text fit for a one-line message: control and format characters become U+FFFD one for
// one, then the text is cut. A line of 48 characters is shown whole; one of 60 becomes its first
// 48 and " ...".
QString quoted(const QString& line) {
    QString shown = line;
    for (QChar& c : shown) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control ||
            c.category() == QChar::Other_Format) {
            c = QChar(0xFFFD);
        }
    }
    if (shown.size() > QUOTED_LINE) {
        shown = shown.left(QUOTED_LINE) + QStringLiteral(" ...");
    }
    return shown;
}

// "0", "65536" and an empty text fail. toUInt reads "+443" as 443, so the sign is refused
// separately.
bool valid_port(const QString& text) {
    bool ok = false;
    const uint port = text.toUInt(&ok);
    return ok && port >= 1 && port <= 65535 && !text.startsWith(QLatin1Char('+'));
}

// "IPv4:port" or "[IPv6]:port".
bool valid_address(const QString& text) {
    const QByteArray raw = text.toLatin1();
    if (raw.startsWith('[')) {
        const qsizetype close = raw.indexOf("]:");
        // For "[2001:db8::1]:443" close is 12: the address is the 11 characters from 1, the port
        // starts at 14.
        if (close < 0) {
            return false;
        }
        in6_addr a6{};
        return ::inet_pton(AF_INET6, raw.mid(1, close - 1).constData(), &a6) == 1 &&
               valid_port(text.mid(close + 2));
    }
    // Splitting at the last colon leaves "::1" of an unbracketed "::1:443", which inet_pton
    // refuses as IPv4. Host names fail as well, since inet_pton looks nothing up.
    const qsizetype colon = raw.lastIndexOf(':');
    if (colon < 0) {
        return false;
    }
    in_addr a4{};
    return ::inet_pton(AF_INET, raw.left(colon).constData(), &a4) == 1 &&
           valid_port(text.mid(colon + 1));
}

// True for an empty text, so the caller checks the length. isDigit also accepts digits of other
// scripts; check_bridge has ruled those out by then.
bool is_hex(const QString& text) {
    for (const QChar c : text) {
        if (!c.isDigit() && !(c >= QLatin1Char('a') && c <= QLatin1Char('f')) &&
            !(c >= QLatin1Char('A') && c <= QLatin1Char('F'))) {
            return false;
        }
    }
    return true;
}

// Only characters that mean nothing to the torrc parser (no '#', '\\' or quotes).
bool plain_value(const QString& text, const char* allowed) {
    if (text.isEmpty()) {
        return false;
    }
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool alnum =
            (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
        // strchr finds the terminating NUL of `allowed` too, hence the test for 0; the test
        // against 0x7e comes before the cast to char, which would cut a larger value down.
        if (!alnum && (u == 0 || u > 0x7e || !std::strchr(allowed, static_cast<char>(u)))) {
            return false;
        }
    }
    return true;
}

// Why one (trimmed, non-empty) line is not an obfs4 bridge, or empty when it is one.
// `bridge` gets the line as it goes into the torrc.
QString check_bridge(const QString& trimmed, QString& bridge) {
    // Comes first because the address and hex checks below expect ASCII.
    if (!printable_ascii(trimmed)) {
        return QStringLiteral("only printable ASCII characters are allowed");
    }
    QStringList fields = trimmed.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // One prefix is dropped, in either case. A line that is just "Bridge" leaves no fields, which
    // the next test catches before first() is called again.
    if (fields.first().compare(QLatin1String("Bridge"), Qt::CaseInsensitive) == 0) {
        fields.removeFirst();
    }
    if (fields.isEmpty() || fields.first() != QLatin1String("obfs4")) {
        return QStringLiteral("not an obfs4 bridge");
    }
    if (fields.size() < 2 || !valid_address(fields[1])) {
        return QStringLiteral("bad address: IPv4:port or [IPv6]:port");
    }
    bool have_cert = false;
    bool have_iat = false;
    for (qsizetype i = 2; i < fields.size(); ++i) {
        const QString& f = fields[i];
        const qsizetype eq = f.indexOf(QLatin1Char('='));
        if (eq < 0) {
            // A field without '=' can be a fingerprint and nothing else, and has its place right
            // after the address; anywhere later it is an error.
            if (i != 2 || f.size() != 40 || !is_hex(f)) {
                return QStringLiteral("bad fingerprint: 40 hex digits");
            }
            continue;
        }
        // Split at the first '=', so base64 padding stays in the value: "cert=ab==" gives "cert"
        // and "ab==".
        const QString key = f.left(eq);
        const QString value = f.mid(eq + 1);
        if (key == QLatin1String("cert")) {
            if (!plain_value(value, "+/=")) {
                return QStringLiteral("bad cert=");
            }
            have_cert = true;
        } else if (key == QLatin1String("iat-mode")) {
            if (value != QLatin1String("0") && value != QLatin1String("1") &&
                value != QLatin1String("2")) {
                return QStringLiteral("iat-mode must be 0, 1 or 2");
            }
            have_iat = true;
        } else if (!plain_value(key, "-_") || !plain_value(value, "+/=.,:_-")) {
            return QStringLiteral("bad field %1").arg(quoted(f));
        }
    }
    if (!have_cert) {
        return QStringLiteral("missing cert=");
    }
    if (!have_iat) {
        return QStringLiteral("missing iat-mode=");
    }
    // Written on success alone; on an error the caller's string stays as it was. Joining puts one
    // space between fields however many were pasted.
    bridge = fields.join(QLatin1Char(' '));
    return {};
}

// A torrc quoted string: the whole value in double quotes, '"' and '\\' escaped.
QString torrc_quoted(const QString& value) {
    // A line break in the value would end the torrc line and start another.
    for (const QChar c : value) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            throw std::invalid_argument("A path for the torrc holds a control character");
        }
    }
    QString out = value;
    // Backslashes first: done after the quotes, this would double the backslashes that escape
    // them.
    out.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    out.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

// Tor splits the ClientTransportPlugin value at spaces without unquoting it: the program's
// path goes in as it is and must not need quotes.
QString plugin_path(const QString& path) {
    // An empty or relative path fails the first test, a path with a space the second.
    if (!path.startsWith(QLatin1Char('/')) || !plain_value(path, "/._+-")) {
        throw std::invalid_argument(
            QStringLiteral("The transport plugin path %1 cannot go into a torrc")
                .arg(quoted(path))
                .toStdString());
    }
    return path;
}

} // namespace

QString tor_network_mode_key(TorNetworkMode mode) {
    switch (mode) {
    case TorNetworkMode::Direct:
        return QStringLiteral("direct");
    case TorNetworkMode::Obfs4:
        return QStringLiteral("obfs4");
    case TorNetworkMode::Snowflake:
        return QStringLiteral("snowflake");
    case TorNetworkMode::Existing:
        return QStringLiteral("existing");
    }
    // Reached just for a value outside the enum, for example one cast from an integer.
    return QStringLiteral("direct");
}

// The inverse of tor_network_mode_key, found by trying the modes, so the names are spelled in one
// place. A new mode must be added to this list too, or its stored name will not be recognized. The
// match is case-sensitive.
std::optional<TorNetworkMode> tor_network_mode_from_key(const QString& key) {
    for (const TorNetworkMode mode : {TorNetworkMode::Direct, TorNetworkMode::Obfs4,
                                      TorNetworkMode::Snowflake, TorNetworkMode::Existing}) {
        if (key == tor_network_mode_key(mode)) {
            return mode;
        }
    }
    return std::nullopt;
}

TorNetworkSettings load_tor_network_settings(const QSettings& settings) {
    TorNetworkSettings network;
    // A missing key reads as an empty string, matches no mode and so gives Direct.
    network.mode = tor_network_mode_from_key(settings.value(KEY_TOR_NETWORK).toString())
                       .value_or(TorNetworkMode::Direct);
    network.bridge_lines = settings.value(KEY_TOR_BRIDGES).toString();
    return network;
}

void store_tor_network_settings(QSettings& settings, const TorNetworkSettings& network) {
    settings.setValue(KEY_TOR_NETWORK, tor_network_mode_key(network.mode));
    settings.setValue(KEY_TOR_BRIDGES, network.bridge_lines);
}

// The result holds either lines or an error, not both: the first bad line ends the parse.
BridgeLines parse_obfs4_bridges(const QString& text) {
    BridgeLines result;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        // Text pasted with CRLF line ends keeps a '\r' after the split at '\n'.
        if (line.endsWith(QLatin1Char('\r'))) {
            line.chop(1);
        }
        // Spaces and tabs around a pasted line are harmless; anything else is checked.
        qsizetype begin = 0;
        qsizetype end = line.size();
        while (begin < end &&
               (line[begin] == QLatin1Char(' ') || line[begin] == QLatin1Char('\t'))) {
            ++begin;
        }
        while (end > begin &&
               (line[end - 1] == QLatin1Char(' ') || line[end - 1] == QLatin1Char('\t'))) {
            --end;
        }
        const QString trimmed = line.mid(begin, end - begin);
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#'))) {
            continue;
        }
        QString bridge;
        const QString why = check_bridge(trimmed, bridge);
        if (!why.isEmpty()) {
            // Drops the good lines before the bad one, so no caller goes on with part of the list.
            result.lines.clear();
            // The last two texts go in with a single arg() call, so a "%3" inside the pasted line
            // is not taken for a place marker.
            result.error = QStringLiteral("Bridge line %1 is not valid (%2): %3")
                               .arg(i + 1)
                               .arg(why, quoted(trimmed));
            return result;
        }
        result.lines.append(bridge);
    }
    if (result.lines.isEmpty()) {
        result.error = QStringLiteral("No obfs4 bridge lines: paste at least one line of the form "
                                      "\"obfs4 IP:PORT FINGERPRINT cert=... iat-mode=0\".");
    }
    return result;
}

// The order is fixed lines, then the lines of the mode, then `extra`. The supervisor depends on
// three of the fixed ones: it connects to the ControlPort, logs in with the cookie and reads the
// log from stdout.
QString build_torrc(const OwnTorConfig& config) {
    if (config.network.mode == TorNetworkMode::Existing) {
        throw std::invalid_argument("The setting \"use a Tor that is already running\" starts "
                                    "no Tor of its own");
    }
    QStringList out;
    out << QStringLiteral("# Written by Quorvane at each start of its own Tor.");
    out << QStringLiteral("SocksPort %1:%2").arg(config.socks_addr).arg(config.socks_port);
    out << QStringLiteral("ControlPort 127.0.0.1:%1").arg(config.control_port);
    out << QStringLiteral("CookieAuthentication 1");
    out << QStringLiteral("DataDirectory %1").arg(torrc_quoted(config.data_dir));
    out << QStringLiteral("Log notice stdout");
    // With 0, the default, the line is left out and Tor watches no process.
    if (config.owner_pid > 0) {
        // Tor ends by itself should this program end without closing its control connection.
        out << QStringLiteral("__OwningControllerProcess %1").arg(config.owner_pid);
    }
    switch (config.network.mode) {
    case TorNetworkMode::Obfs4: {
        // `lines` come back normalized, without "Bridge", which is put in front again below.
        const BridgeLines bridges = parse_obfs4_bridges(config.network.bridge_lines);
        if (!bridges.ok()) {
            throw std::invalid_argument(bridges.error.toStdString());
        }
        out << QStringLiteral("UseBridges 1");
        out << QStringLiteral("ClientTransportPlugin obfs4 exec %1")
                   .arg(plugin_path(config.obfs4proxy));
        for (const QString& line : bridges.lines) {
            out << QStringLiteral("Bridge ") + line;
        }
        break;
    }
    case TorNetworkMode::Snowflake:
        out << QStringLiteral("UseBridges 1");
        out << QStringLiteral("ClientTransportPlugin snowflake exec %1")
                   .arg(plugin_path(config.snowflake_client));
        out << QStringLiteral("Bridge ") + QLatin1String(SNOWFLAKE_BRIDGE);
        break;
    // Existing was refused at the top; it is listed so that the switch names each mode.
    case TorNetworkMode::Direct:
    case TorNetworkMode::Existing:
        break;
    }
    QString text = out.join(QLatin1Char('\n')) + QLatin1Char('\n');
    if (!config.extra.isEmpty()) {
        text += config.extra;
        // The added text may lack a final line break; the torrc ends with one either way.
        if (!text.endsWith(QLatin1Char('\n'))) {
            text += QLatin1Char('\n');
        }
    }
    return text;
}
