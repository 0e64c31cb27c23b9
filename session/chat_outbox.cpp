#include "session/chat_outbox.h"

void ChatOutbox::add_queued(std::uint64_t seq, Line line) {
    queued_[seq] = std::move(line);
}

void ChatOutbox::hold(Line line) {
    held_.push_back(std::move(line));
}

bool ChatOutbox::written(std::uint64_t seq, Line& sent) {
    const auto it = queued_.find(seq);
    if (it == queued_.end()) {
        return false;
    }
    sent = std::move(it->second);
    queued_.erase(it);
    return true;
}

void ChatOutbox::connection_lost() {
    // Frame numbers grow in the order lines were typed, and every queued line was typed
    // before every held one (lines are held only while no connection takes them).
    for (auto it = queued_.rbegin(); it != queued_.rend(); ++it) {
        held_.push_front(std::move(it->second));
    }
    queued_.clear();
}

void ChatOutbox::send_held(const std::function<std::uint64_t(const QString& text)>& enqueue) {
    while (!held_.empty()) {
        const std::uint64_t seq = enqueue(held_.front().text);
        queued_[seq] = std::move(held_.front());
        held_.pop_front();
    }
}

std::vector<ChatOutbox::Line> ChatOutbox::take_all() {
    std::vector<Line> lines = unsent();
    queued_.clear();
    held_.clear();
    return lines;
}

std::vector<ChatOutbox::Line> ChatOutbox::unsent() const {
    std::vector<Line> lines;
    lines.reserve(queued_.size() + held_.size());
    for (const auto& [seq, line] : queued_) {
        lines.push_back(line);
    }
    lines.insert(lines.end(), held_.begin(), held_.end());
    return lines;
}
