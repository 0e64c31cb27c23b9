#include "session/socket_listener.h"

#include "base/diag.h"

#include <chrono>
#include <exception>

namespace {
// What a queued frame costs beyond its payload (event, copies of the signal arguments),
// so that a flood of empty frames is bounded too.
constexpr qint64 FRAME_OVERHEAD = 256;
} // namespace

SocketListener::SocketListener(AnonSocketPtr socket, QObject* parent, qint64 budget)
    : WorkerThread(parent), anon_socket(std::move(socket)), budget_(budget),
      owner_(std::this_thread::get_id()) {
    // Queued events run in the order they were posted on the owner's thread, so this runs
    // after the handler of the signal emitted just before it.
    connect(this, &SocketListener::frame_handed_over, this, &SocketListener::handled,
            Qt::QueuedConnection);
}

SocketListener::~SocketListener() {
    if (isRunning()) {
        stop();
        anon_socket->close();
    }
    wait_finished();
}

void SocketListener::stop() {
    {
        const std::lock_guard lock(room_mutex_);
        running.store(false);
    }
    room_.notify_all();
}

qint64 SocketListener::pending_bytes() const {
    const std::lock_guard lock(room_mutex_);
    return pending_;
}

bool SocketListener::wait_for_room() {
    std::unique_lock lock(room_mutex_);
    // Handled frames and stop() notify; an owner that starts sending does not, so that is
    // looked at every few milliseconds.
    while (running.load() && pending_ >= budget_ && !anon_socket->is_sending(owner_)) {
        room_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return running.load();
}

void SocketListener::hand_over(qint64 cost) {
    {
        const std::lock_guard lock(room_mutex_);
        pending_ += cost;
        costs_.push_back(cost);
    }
    emit frame_handed_over();
}

void SocketListener::handled() {
    {
        const std::lock_guard lock(room_mutex_);
        if (costs_.empty()) {
            return;
        }
        pending_ -= costs_.front();
        costs_.pop_front();
    }
    room_.notify_all();
}

void SocketListener::run_loop() {
    diag::line(QStringLiteral("SocketListener: Starting"));
    while (wait_for_room()) {
        std::optional<Frame> frame;
        try {
            frame = anon_socket->receive_data();
        } catch (const std::exception&) {
            continue; // a type byte outside 1..8: the frame was consumed, read on
        }
        if (!frame) {
            break;
        }
        const qint64 cost = frame->payload.size() + FRAME_OVERHEAD;
        switch (frame->type) {
        case DataPacketType::CHAT:
            emit new_message(frame->payload);
            break;
        case DataPacketType::MEDIA:
            emit new_media_chunk(frame->payload);
            break;
        case DataPacketType::NICKNAME:
            emit peer_nickname_received(frame->payload);
            break;
        case DataPacketType::FINGERPRINT:
            emit peer_fingerprint_received(frame->payload);
            break;
        case DataPacketType::FILE_START:
            emit file_start_received(frame->payload);
            break;
        case DataPacketType::FILE_CHUNK:
            emit file_chunk_received(frame->payload);
            break;
        case DataPacketType::FILE_END:
            emit file_end_received();
            break;
        case DataPacketType::FILE_CANCEL:
            emit file_cancel_received();
            break;
        }
        hand_over(cost);
    }
    diag::line(QStringLiteral("SocketListener: Stopped"));
    if (running.load()) {
        emit connection_ended(anon_socket->receive_end_reason());
    }
}
