#pragma once

// How the program's own Tor reaches the Tor network, as the user chose it in the "Tor
// Network" dialog, and what follows from that choice without any process: the checked
// bridge lines and the torrc text.

#include "base/constants.h"

#include <QList>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <optional>

enum class TorNetworkMode {
    Direct,    // straight to the Tor network
    Obfs4,     // through the user's obfs4 bridges (obfs4proxy)
    Snowflake, // through snowflake (snowflake-client)
    Existing,  // never start a Tor: use one that already runs (Tor Browser, a system tor)
};

// The stored names ("direct", "obfs4", "snowflake", "existing"); stored files keep them.
QString tor_network_mode_key(TorNetworkMode mode);
std::optional<TorNetworkMode> tor_network_mode_from_key(const QString& key);

struct TorNetworkSettings {
    TorNetworkMode mode = TorNetworkMode::Direct;
    // The obfs4 bridge lines as the user pasted them (kept when another mode is chosen).
    QString bridge_lines;

    bool operator==(const TorNetworkSettings&) const = default;
};

// Settings keys; stored files of earlier runs are read with these, so a key never changes.
inline constexpr QLatin1StringView KEY_TOR_NETWORK{"tor_network"};
inline constexpr QLatin1StringView KEY_TOR_BRIDGES{"tor_bridges"};

// An unknown stored mode reads as Direct.
TorNetworkSettings load_tor_network_settings(const QSettings& settings);
void store_tor_network_settings(QSettings& settings, const TorNetworkSettings& network);

// The user's obfs4 bridge lines, checked: blank lines and lines starting with '#' are
// skipped, a leading "Bridge " is allowed. Each line must read
//   obfs4 <IPv4:port or [IPv6]:port> [<40 hex digits fingerprint>] cert=<...> iat-mode=<0|1|2>
// with printable ASCII only (nothing that could start another torrc line).
struct BridgeLines {
    QStringList lines; // each without "Bridge ", ready for a torrc "Bridge" line
    // Empty when every line is good; else one sentence for the user that names the first
    // bad line by its number and quotes (the start of) it, e.g.
    // "Bridge line 2 is not valid (missing cert=): obfs4 192.0.2.1:443 ..."
    QString error;
    bool ok() const { return error.isEmpty(); }
};
BridgeLines parse_obfs4_bridges(const QString& text);

// Where the program's own Tor keeps its files, and what the torrc says besides the
// network choice.
struct OwnTorConfig {
    QString data_dir; // DataDirectory (made 0700 by the caller)
    QString socks_addr = QString::fromLatin1(TOR_SOCKS_ADDR);
    quint16 socks_port = TOR_SOCKS_PORT;
    quint16 control_port = TOR_CONTROL_PORT;
    qint64 owner_pid = 0; // __OwningControllerProcess
    TorNetworkSettings network;
    QString obfs4proxy = QStringLiteral("/usr/bin/obfs4proxy");
    QString snowflake_client = QStringLiteral("/usr/bin/snowflake-client");
    // Lines appended as they are (a private test network's authorities); empty in use.
    QString extra;
};

// The torrc: SocksPort, ControlPort (127.0.0.1 only), CookieAuthentication 1, DataDirectory,
// __OwningControllerProcess, "Log notice stdout", and for Obfs4 "UseBridges 1", one "Bridge"
// line each and "ClientTransportPlugin obfs4 exec ...", for Snowflake the same with the
// snowflake bridge line. The DataDirectory is a torrc quoted string ('"' and '\\' escaped);
// the plugin paths go in bare (tor does not unquote that option), so they must be absolute
// and plain. Throws std::invalid_argument with the BridgeLines error for Obfs4 with bad or
// no bridge lines, for mode Existing, and for a path that cannot go into a torrc.
QString build_torrc(const OwnTorConfig& config);
