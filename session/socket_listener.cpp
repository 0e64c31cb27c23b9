#include "session/socket_listener.h"

#include "session/diag.h"

#include <exception>

SocketListener::SocketListener(AnonSocketPtr anon_socket, QObject* parent)
    : WorkerThread(parent), anon_socket(std::move(anon_socket)) {}

SocketListener::~SocketListener() {
    if (isRunning()) {
        stop();
        anon_socket->close();
    }
    wait_finished();
}

void SocketListener::stop() {
    running.store(false);
}

void SocketListener::run_loop() {
    diag::line(QStringLiteral("SocketListener: Starting"));
    while (running.load()) {
        std::optional<Frame> frame;
        try {
            frame = anon_socket->receive_data();
        } catch (const std::exception&) {
            continue; // a type byte outside 1..8: the frame was consumed, read on
        }
        if (!frame) {
            break;
        }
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
    }
    diag::line(QStringLiteral("SocketListener: Stopped"));
}
