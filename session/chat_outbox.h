#pragma once

#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

// The chat lines typed and not yet written to a live connection, in the order typed. A line
// is either queued on the connection (known by its frame's number until the writer reports
// it written) or held until the session is back. A line is shown as sent only once written.
class ChatOutbox {
public:
    struct Line {
        QString html; // as the history shows it once sent
        QString text; // as typed
    };

    // On the connection, not yet written; by frame number.
    const std::map<std::uint64_t, Line>& queued() const { return queued_; }
    // Waiting for the session, first typed first.
    const std::deque<Line>& held() const { return held_; }
    bool empty() const { return queued_.empty() && held_.empty(); }

    void add_queued(std::uint64_t seq, Line line);
    void hold(Line line);
    // The writer wrote frame seq: its line, now sent, leaves the outbox. False for a frame
    // that carried no line of the outbox.
    bool written(std::uint64_t seq, Line& sent);
    // The connection is gone: what it had not written yet is held, ahead of the lines held
    // already, to go out on the next one.
    void connection_lost();
    // Queues the held lines in order through enqueue (which returns the frame's number or
    // throws); a line whose enqueue throws stays held, with those after it, and the
    // exception is passed on.
    void send_held(const std::function<std::uint64_t(const QString& text)>& enqueue);
    // Every line not written, in order; the outbox is empty afterwards.
    std::vector<Line> take_all();
    // Every line not written, in order.
    std::vector<Line> unsent() const;

private:
    std::map<std::uint64_t, Line> queued_;
    std::deque<Line> held_;
};
