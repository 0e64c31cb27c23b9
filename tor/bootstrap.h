#pragma once

// Tor's bootstrap reports: the STATUS_CLIENT BOOTSTRAP events of the control port and the
// answer to "GETINFO status/bootstrap-phase", and the texts the program shows for them.

#include "tor/control_reply.h"

#include <QString>
#include <optional>

struct BootstrapStatus {
    int progress = 0;       // 0..100
    QString tag;            // "handshake_dir", ...
    QString summary;        // "Handshaking with a relay", ...
    bool problem = false;   // a WARN BOOTSTRAP report
    QString warning;        // WARNING="...": "No route to host", ...
    QString reason;         // REASON=NOROUTE, ...
    QString recommendation; // "ignore" or "warn"; "warn" is Tor's "Problem bootstrapping"

    bool operator==(const BootstrapStatus&) const = default;
};

// "650 STATUS_CLIENT NOTICE|WARN BOOTSTRAP PROGRESS=.. TAG=.. SUMMARY=".." [WARNING=..]
// [REASON=..] [RECOMMENDATION=..] ...": nullopt for any other event. Texts are made
// printable (tor_reply::printable).
std::optional<BootstrapStatus> parse_bootstrap_event(const TorReply& event);
// "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=.. ...": nullopt when the reply
// is not a good one of that form.
std::optional<BootstrapStatus> parse_bootstrap_phase(const TorReply& reply);
