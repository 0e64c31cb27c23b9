#pragma once

#include "session/anon_socket.h"
#include "session/crypto_handler.h"
#include "transfer/file_transfer_manager.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace transfer {

// The files going to the peer: one in flight at a time, the others waiting in the order they
// were added; when the one in flight ends, the next waiting one starts. Each transfer is known
// by the id its owner gave it (the window uses its row of the transfer table). Lives on its
// owner's thread: the senders' signals reach it there by queued connection, in the order they
// were emitted, and it reports them there. Only stop() and the destructor wait for a thread.
class SendQueue : public QObject {
    Q_OBJECT

public:
    struct State {
        // Every transfer whose thread may still run or start. One is released only once it
        // has ended and nothing below names it.
        std::vector<std::unique_ptr<FileTransferManager>> threads;
        // id -> transfer, from add() until it completes: failed and cancelled ones stay until
        // cancel_all() empties the whole map. Not owning.
        std::map<int, FileTransferManager*> active;
        // The one in flight, or none.
        FileTransferManager* sending = nullptr;
        int sending_id = -1;
        // Those that wait, first to start first.
        std::deque<std::pair<int, FileTransferManager*>> waiting;
    };

    explicit SendQueue(QObject* parent = nullptr);
    // Every transfer still running is cancelled and its thread waited for.
    ~SendQueue() override;

    // Read-only: what the owner shows and tests look at.
    const State& state() const { return state_; }

    // Whether a transfer is in flight, so that one added now waits.
    bool busy() const { return state_.sending != nullptr; }

    // Sends the file at path over socket, sealed by crypto (which must outlive the queue),
    // as the transfer id: it starts at once (started(id) is emitted before add returns) when
    // none is in flight, else it waits.
    FileTransferManager& add(int id, const QString& path, AnonSocketPtr socket,
                             CryptoHandler& crypto);

    // A waiting transfer leaves the queue and reports cancelled(id) at once: nothing of it
    // went to the peer, and nothing will. A running one stops before its next chunk, tells
    // the peer, and reports cancelled(id) then. Any other id: nothing.
    void cancel(int id);

    // The peer cancelled: every transfer in state().active is cancelled, the map is emptied
    // and no waiting transfer starts. Returns the ids that were in the map, in order. Reports
    // nothing now; a transfer that was running reports cancelled(id) once it has stopped.
    std::vector<int> cancel_all();

    // The connection is gone: the one in flight and the waiting ones are dropped and none
    // of them reports from now on (their rows are the owner's to end). Returns their ids,
    // in order. A file added afterwards starts at once, on a new connection.
    std::vector<int> interrupt_all();

    // Releases the threads of transfers that have ended (or never started) and that nothing
    // in state() names. The queue does this itself whenever the one in flight ends.
    void reap();

    // The connection is about to close: cancels every transfer, drops the waiting ones, and
    // gives those running until grace has passed to tell the peer. Waits on this thread.
    void stop(std::chrono::milliseconds grace);

signals:
    void started(int id);
    void progress(int id, int percent);
    // name: the file's name as it was when the transfer was added.
    void sent(int id, const QString& name);
    void failed(int id, const QString& error);
    void cancelled(int id);

private:
    void ended_(int id);
    void start_next_();
    void begin_(int id, FileTransferManager& transfer);

    State state_;
    std::set<int> silenced_; // interrupted: their threads' last reports are dropped
};

} // namespace transfer
