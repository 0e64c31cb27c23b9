/*
 * Turns Tor control-port replies into bootstrap status values, or into nothing when the text does
 * not fit. The two public functions strip different prefixes, one for events and one for the
 * GETINFO answer, and pass the rest to a shared parser. That parser splits the text into fields,
 * checks the leading words and the percentage, and only then fills in the result.
 */
#include "tor/bootstrap.h"

namespace {

using tor_reply::field_value;
using tor_reply::printable;

constexpr QByteArrayView PHASE_KEY = "status/bootstrap-phase=";

// "NOTICE|WARN|ERR BOOTSTRAP PROGRESS=.. TAG=.. ...", the part events and the GETINFO answer
// share.
std::optional<BootstrapStatus> parse_status(QByteArrayView text) {
    QList<TorField> fields;
    try {
        // A line that cannot be split counts as no status, so the exception does not reach the
        // caller.
        fields = split_reply_fields(text);
    } catch (const TorControlError&) {
        return std::nullopt;
    }
    QList<QByteArray> positional;
    // Words without a key keep their order: "NOTICE BOOTSTRAP PROGRESS=80" yields NOTICE, then
    // BOOTSTRAP.
    for (const TorField& f : fields) {
        if (f.key.isEmpty()) {
            positional.append(f.value);
        }
    }
    if (positional.size() < 2 || positional[1] != "BOOTSTRAP") {
        return std::nullopt;
    }
    const QByteArray& severity = positional[0];
    if (severity != "NOTICE" && severity != "WARN" && severity != "ERR") {
        return std::nullopt;
    }
    const std::optional<QByteArray> progress = field_value(fields, "PROGRESS");
    if (!progress) {
        return std::nullopt;
    }
    bool ok = false;
    const int percent = progress->toInt(&ok);
    if (!ok || percent < 0 || percent > 100) {
        return std::nullopt;
    }
    BootstrapStatus status;
    status.progress = percent;
    status.tag = printable(field_value(fields, "TAG").value_or(QByteArray()));
    status.summary = printable(field_value(fields, "SUMMARY").value_or(QByteArray()));
    // ERR counts as a problem just as WARN does.
    status.problem = severity != "NOTICE";
    status.warning = printable(field_value(fields, "WARNING").value_or(QByteArray()));
    status.reason = printable(field_value(fields, "REASON").value_or(QByteArray()));
    status.recommendation = printable(field_value(fields, "RECOMMENDATION").value_or(QByteArray()));
    return status;
}

} // namespace

std::optional<BootstrapStatus> parse_bootstrap_event(const TorReply& event) {
    if (event.status != TorReplyReader::EVENT_STATUS || event.lines.isEmpty()) {
        return std::nullopt;
    }
    const QByteArray& text = event.lines.first().text;
    constexpr QByteArrayView prefix = "STATUS_CLIENT ";
    if (!text.startsWith(prefix)) {
        return std::nullopt;
    }
    return parse_status(QByteArrayView(text).sliced(prefix.size()));
}

std::optional<BootstrapStatus> parse_bootstrap_phase(const TorReply& reply) {
    if (!reply.is_ok()) {
        return std::nullopt;
    }
    for (const TorReplyLine& line : reply.lines) {
        if (line.text.startsWith(PHASE_KEY)) {
            // The first line with the key decides; if it does not parse, later lines are not
            // tried.
            return parse_status(QByteArrayView(line.text).sliced(PHASE_KEY.size()));
        }
    }
    return std::nullopt;
}
