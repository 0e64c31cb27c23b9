/*
 * Runs transfers one after another, with ownership in state_.threads and plain pointers in active,
 * waiting and sending. add() connects a transfer's signals, then starts or queues it; its end
 * signal returns through the event loop to ended_, which brings on the next one. A pointer has to
 * leave those three places before reap() will free its transfer. silenced_ holds ids from
 * interrupt_all whose final report is still to be swallowed.
 */
#include "transfer/send_queue.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <algorithm>

namespace transfer {

SendQueue::SendQueue(QObject* parent) : QObject(parent) {}

// Each transfer cancels and waits for its own thread as it goes.
SendQueue::~SendQueue() = default;

FileTransferManager& SendQueue::add(int id, const QString& path, AnonSocketPtr socket,
                                    CryptoHandler& crypto) {
    // The vector may move its unique_ptrs as it grows, but the transfer itself stays put, so this
    // reference and the raw pointers kept elsewhere remain valid.
    FileTransferManager& transfer = *state_.threads.emplace_back(
        std::make_unique<FileTransferManager>(path, std::move(socket), crypto));
    state_.active[id] = &transfer;
    const QString name = QFileInfo(path).fileName();

    connect(
        &transfer, &FileTransferManager::progress_updated, this,
        [this, id](int percent) {
            if (!silenced_.contains(id)) {
                emit progress(id, percent);
            }
        },
        Qt::QueuedConnection);
    connect(
        &transfer, &FileTransferManager::transfer_complete, this,
        [this, id, name] {
            // erase returns 1 for a silenced id, which suppresses the report and also uses up the
            // mark.
            if (!silenced_.erase(id)) {
                emit sent(id, name);
            }
            // Has to precede ended_, because the reap() it leads to keeps whatever active still
            // names.
            state_.active.erase(id);
            ended_(id);
        },
        Qt::QueuedConnection);
    connect(
        &transfer, &FileTransferManager::transfer_error, this,
        [this, id](const QString& error) {
            if (!silenced_.erase(id)) {
                emit failed(id, error);
            }
            ended_(id);
        },
        Qt::QueuedConnection);
    connect(
        &transfer, &FileTransferManager::transfer_cancelled, this,
        [this, id] {
            if (!silenced_.erase(id)) {
                emit cancelled(id);
            }
            ended_(id);
        },
        Qt::QueuedConnection);

    if (busy()) {
        state_.waiting.emplace_back(id, &transfer);
    } else {
        begin_(id, transfer);
    }
    return transfer;
}

void SendQueue::cancel(int id) {
    const auto waiting = std::find_if(state_.waiting.begin(), state_.waiting.end(),
                                      [id](const auto& w) { return w.first == id; });
    if (waiting != state_.waiting.end()) {
        waiting->second->cancel();
        state_.waiting.erase(waiting);
        emit cancelled(id);
        return;
    }
    const auto active = state_.active.find(id);
    if (active != state_.active.end()) {
        active->second->cancel(); // nothing when it has ended already
    }
}

std::vector<int> SendQueue::cancel_all() {
    std::vector<int> ids;
    ids.reserve(state_.active.size());
    for (const auto& [id, transfer] : state_.active) {
        transfer->cancel();
        ids.push_back(id);
    }
    state_.active.clear();
    // Every waiting transfer was in the map and is cancelled now; none of them starts.
    state_.waiting.clear();
    // sending is left set, so a transfer in flight survives this reap() and busy() stays true
    // until its end signal arrives; a file added before then waits.
    reap();
    return ids;
}

std::vector<int> SendQueue::interrupt_all() {
    std::vector<int> ids;
    if (state_.sending != nullptr) {
        // The one in flight goes first, then queue order rather than id order: with 3 in flight
        // and 5, 4 waiting, the result is 3, 5, 4.
        ids.push_back(state_.sending_id);
    }
    for (const auto& [id, transfer] : state_.waiting) {
        ids.push_back(id);
    }
    for (const auto& [id, transfer] : state_.active) {
        transfer->cancel();
    }
    if (state_.sending != nullptr) {
        silenced_.insert(state_.sending_id); // its thread still reports its end
    }
    state_.active.clear();
    state_.waiting.clear();
    state_.sending = nullptr;
    state_.sending_id = -1;
    reap();
    return ids;
}

// An end that does not match sending_id, such as a late one after interrupt_all reset it to -1,
// starts nothing.
void SendQueue::ended_(int id) {
    if (id == state_.sending_id) {
        start_next_();
    }
}

void SendQueue::begin_(int id, FileTransferManager& transfer) {
    // Set before started is emitted, so a slot that calls add() from there finds the queue busy
    // and its file waits.
    state_.sending = &transfer;
    state_.sending_id = id;
    emit started(id);
    transfer.start();
}

void SendQueue::start_next_() {
    state_.sending = nullptr;
    state_.sending_id = -1;
    while (!state_.waiting.empty()) {
        const auto [id, transfer] = state_.waiting.front();
        state_.waiting.pop_front();
        if (!transfer->cancelled.load()) {
            begin_(id, *transfer);
            break;
        }
    }
    reap();
}

void SendQueue::reap() {
    const auto named = [this](const FileTransferManager* t) {
        if (t == state_.sending) {
            return true;
        }
        const auto is_t = [t](const auto& entry) {
            return entry.second == t;
        };
        return std::any_of(state_.waiting.begin(), state_.waiting.end(), is_t) ||
               std::any_of(state_.active.begin(), state_.active.end(), is_t);
    };
    std::erase_if(state_.threads, [&](const std::unique_ptr<FileTransferManager>& t) {
        // A thread with run_ended set counts as finished even if still running, so the wait below
        // is short; one in mid-transfer is left for a later call.
        if (named(t.get()) || (t->isRunning() && !t->run_ended.load())) {
            return false;
        }
        t->wait_finished(); // never started, or only its last steps remain
        return true;
    });
}

void SendQueue::stop(std::chrono::milliseconds grace) {
    for (const auto& t : state_.threads) {
        t->cancel();
    }
    state_.waiting.clear();
    // A running transfer stops before its next chunk and tells the peer; it gets that
    // moment while the connection is still open. Blocked sends end when it closes.
    const QDeadlineTimer deadline(grace);
    // All threads share one deadline: if the first uses 400 ms of a 500 ms grace, 100 ms remain
    // for the rest together.
    for (const auto& t : state_.threads) {
        t->wait(deadline);
    }
}

} // namespace transfer
