// Keeping the session: the dial on its worker, a dead connection seen, the reconnect with
// the session key already held, and crossing connections settled alike on both sides.

#include "app/quorvane.h"
#include "base/diag.h"
#include "base/errors.h"
#include "ui/transfer_table.h"

#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTableWidget>
#include <algorithm>

namespace {

// Marks receive and send rows alike when the connection went away under them, where "Cancelled"
// marks a stop asked for by this side or the peer.
const QString INTERRUPTED = QStringLiteral("⚠️ Interrupted");

} // namespace

// Runs one dial on its own Dialer and hands the result to _dial_finished on the GUI thread. The
// reconnect flag decides how that result is taken: a first dial starts a connection that still
// needs its key exchange, a reconnect resumes the session with the key already held.
void Quorvane::_start_dial(const QString& address, qint64 port, bool reconnect) {
    _dialer.reset(); // an earlier dial is given up
    _dial_is_reconnect = reconnect;
    // A first dial holds the button until _dial_finished enables it again on failure. A reconnect
    // leaves it as _link_lost set it, enabled, so the user need not wait for the attempts to end.
    if (!reconnect) {
        connect_button->setEnabled(false);
    }
    // The result arrives queued, so it can be delivered after a newer dial has replaced this one.
    // The lambda passes on whatever _dialer holds by then, so without the number the error of dial
    // 1 would be taken for the outcome of dial 2.
    const std::uint64_t generation = ++_dial_generation;
    _dialer = std::make_unique<Dialer>(
        std::make_shared<AnonSocket>(endpoints.socks_addr, endpoints.socks_port), address, port);
    connect(
        _dialer.get(), &Dialer::finished, this,
        [this, generation](const QString& error) {
            if (generation == _dial_generation) {
                _dial_finished(_dialer.get(), error);
            }
        },
        Qt::QueuedConnection);
    _dialer->start();
}

void Quorvane::_dial_finished(Dialer* dialer, const QString& error) {
    threads::assert_gui_thread();
    // _frame_opened resets _dialer without raising the generation, so a result already queued gets
    // past the lambda's test and finds no dialer here.
    if (!_dialer || dialer != _dialer.get()) {
        return;
    }
    // Its thread has emitted its last signal: releasing it waits for nothing.
    const std::unique_ptr<Dialer> done = std::move(_dialer);
    // Taking the dialer out of _dialer first also matters to _link_lost: an empty _dialer while
    // the reconnector is still dialling tells it that the dial itself succeeded and the connection
    // it gave then ended.
    if (_dial_is_reconnect) {
        if (!error.isEmpty()) {
            diag::line(QStringLiteral("Reconnect attempt failed: %1").arg(error));
            _reconnector.attempt_failed(error);
            return;
        }
        if (_link == Link::up) {
            done->socket()->close(); // the session came back meanwhile
            return;
        }
        diag::line(QStringLiteral("Reconnected to %1:%2").arg(done->address()).arg(done->port()));
        _resume_on(done->socket(), false);
        return;
    }
    if (!error.isEmpty()) {
        set_status(QStringLiteral("Status: ❌ Connection failed: %1").arg(error));
        connect_button->setEnabled(true);
        return;
    }
    // Must come before the new socket is stored: it closes whatever current_peer_socket holds.
    _drop_connection();
    current_peer_socket = done->socket();
    _dialled_address = done->address();
    _dialled_port = done->port();
    // A new connection that the user exchanges keys on, as at the start.
    _link = Link::none;
    _resumed = false;
    _peer_missed_fingerprint = false;
    set_status(QStringLiteral("Status: ✅ Connected"));
    key_exchange_button->setEnabled(true);
    connect_button->setEnabled(false);
    send_button->setEnabled(false);
    send_file_button->setEnabled(false);
}

// Every listener signal is queued, so the handlers run on the GUI thread in the order the frames
// were reported. File frames depend on this: a chunk handled before its start would find no open
// file.
void Quorvane::_start_listener() {
    listener_thread = std::make_unique<SocketListener>(current_peer_socket);
    SocketListener* listener = listener_thread.get();
    connect(listener, &SocketListener::new_message, this, &Quorvane::handle_incoming_message,
            Qt::QueuedConnection);
    connect(listener, &SocketListener::new_media_chunk, this, &Quorvane::handle_incoming_media,
            Qt::QueuedConnection);
    connect(listener, &SocketListener::peer_nickname_received, this,
            &Quorvane::handle_incoming_nickname, Qt::QueuedConnection);
    connect(listener, &SocketListener::peer_fingerprint_received, this,
            &Quorvane::handle_incoming_fingerprint, Qt::QueuedConnection);
    connect(listener, &SocketListener::file_start_received, this, &Quorvane::handle_file_start,
            Qt::QueuedConnection);
    connect(listener, &SocketListener::file_chunk_received, this, &Quorvane::handle_file_chunk,
            Qt::QueuedConnection);
    connect(listener, &SocketListener::file_end_received, this, &Quorvane::handle_file_end,
            Qt::QueuedConnection);
    connect(listener, &SocketListener::file_cancel_received, this, &Quorvane::handle_file_cancel,
            Qt::QueuedConnection);
    // _drop_connection raises the number as well, so an end reported by a listener already dropped
    // cannot take down the connection that followed it.
    const std::uint64_t generation = ++_listener_generation;
    connect(
        listener, &SocketListener::connection_ended, this,
        [this, generation](const QString& error) {
            threads::assert_gui_thread();
            if (generation == _listener_generation) {
                _link_lost(error);
            }
        },
        Qt::QueuedConnection);
    _follow_sends();
    listener->start();
}

// The order is what keeps this from hanging: the listener is told to stop, closing the socket
// makes its blocked receive return, and only then is its thread waited for. The closed socket
// stays in current_peer_socket until another replaces it.
void Quorvane::_drop_connection() {
    if (listener_thread) {
        listener_thread->stop();
    }
    if (current_peer_socket) {
        current_peer_socket->close();
    }
    if (listener_thread) {
        listener_thread->wait_finished(); // its receive has returned: the socket is closed
        listener_thread.reset();
        ++_listener_generation;
    }
}

// Both the listener's end and a failed send lead here, often for the same loss. The first call
// moves the link to down, so the second returns at once and neither interrupts the transfers nor
// starts the reconnect again.
void Quorvane::_link_lost(const QString& error) {
    if (_link != Link::up && _link != Link::checking) {
        return;
    }
    diag::line(error.isEmpty() ? QStringLiteral("Peer disconnected")
                               : QStringLiteral("Peer disconnected: %1").arg(error));
    _link = Link::down;
    _drop_connection();
    _chat_outbox.connection_lost();
    _show_pending_chat();
    _stop_call();
    _interrupt_transfers();
    _peer_missed_fingerprint = false;
    connect_button->setEnabled(true);
    key_exchange_button->setEnabled(false);
    send_button->setEnabled(true); // lines typed now wait for the session
    send_file_button->setEnabled(false);
    set_status(error.isEmpty() ? QStringLiteral("Status: ⚠️ Peer disconnected")
                               : QStringLiteral("Status: ⚠️ Peer disconnected: %1").arg(error));
    if (!_reconnector.active()) {
        // The argument tells the reconnector whether this side has an address to dial, which it
        // has once a first dial of its own succeeded.
        _reconnector.begin(!_dialled_address.isEmpty());
    } else if (_reconnector.dialling() && !_dialer) {
        // A connection of the reconnect that ended before it showed the key counts as a
        // failed attempt.
        _reconnector.attempt_failed(
            error.isEmpty() ? QStringLiteral("the connection closed at once") : error);
    }
}

// Puts the session on a new connection, dialled or incoming, without trusting it yet: the link
// stays at checking until _frame_opened sees a frame that decrypts with the key already held. The
// state is set before the listener starts, so that an early end of the connection is seen by
// _link_lost as a loss.
void Quorvane::_resume_on(AnonSocketPtr socket, bool incoming) {
    _drop_connection();
    current_peer_socket = std::move(socket);
    _link = Link::checking;
    _link_proven = false;
    _checking_incoming = incoming;
    _resumed = true;
    _peer_missed_fingerprint = false;
    _start_listener();
    try {
        // A peer built to the rules sends its own at its key exchange; ours tell it that this
        // side holds the same key, and are what proves the connection over there.
        _send_nickname_and_fingerprint();
    } catch (const std::exception& e) {
        diag::line(QStringLiteral("Cannot resume the session: %1").arg(errors::text_of(e)));
    }
    _peer_key_edited();
    set_status(QStringLiteral("Status: ⚠️ Peer disconnected: new connection, checking the "
                              "peer's key..."));
}

// Called by the handlers after a frame has decrypted, which shows that the peer holds the session
// key. The first such frame of a connection moves a link from checking to up and restores what
// _link_lost took away: the buttons, the media stream and the held chat lines. Later frames return
// early.
void Quorvane::_frame_opened() {
    // Only frames of the current connection prove it; one of a connection already dropped
    // may still be queued.
    if (sender() != nullptr && sender() != listener_thread.get()) {
        return;
    }
    if (_link_proven) {
        return;
    }
    _link_proven = true;
    if (_link != Link::checking) {
        return;
    }
    _link = Link::up;
    // The reconnector is finished before the held lines go out, so a failure while sending them
    // counts as a new loss with a fresh reconnect, not as a failed attempt of the old one.
    _reconnector.finish();
    _dialer.reset(); // a reconnect dial still under way is not needed any more
    diag::line(QStringLiteral("Session resumed"));
    connect_button->setEnabled(false);
    send_button->setEnabled(true);
    send_file_button->setEnabled(!selected_file_path.isEmpty());
    start_media_stream();
    try {
        _chat_outbox.send_held([this](const QString& text) {
            return current_peer_socket->enqueue_data(crypto->encrypt(text.toUtf8()),
                                                     DataPacketType::CHAT);
        });
    } catch (const std::exception& e) {
        // What did not go out stays held; the connection's failure is on its way.
        diag::line(QStringLiteral("Held chat lines not sent: %1").arg(errors::text_of(e)));
    }
    _show_pending_chat();
    set_status(QStringLiteral("Status: ✅ Reconnected"));
}

// The address in the form that can be compared with the peer's: "abc" from the Tor service becomes
// "abc.onion". The text on display is a fallback and counts only if it ends in ".onion", so a
// placeholder there gives an empty string.
QString Quorvane::_own_onion_address() const {
    if (const std::optional<QString> address = tor_service->get_onion_address()) {
        return address->endsWith(QStringLiteral(".onion")) ? *address
                                                           : *address + QStringLiteral(".onion");
    }
    const QString shown = my_onion_address_display->text().trimmed();
    return shown.endsWith(QStringLiteral(".onion")) ? shown : QString();
}

// Decides which connection survives when both sides dialled each other. True means the incoming
// one was closed and ours stays; false means the caller may take the incoming one, also when
// nothing crossed. Both sides compare the same two addresses and so reach opposite answers: with
// own "a.onion" and peer "b.onion" this side keeps its dial, and the peer gives up its own.
bool Quorvane::_settle_crossing(const AnonSocketPtr& incoming) {
    // A reconnect dial is no crossing here: whichever connection first proves the key wins, in
    // _frame_opened.
    const bool dialling = _dialer && !_dial_is_reconnect;
    const bool dialled = !dialling && current_peer_socket && current_peer_socket->is_connected() &&
                         !_dialled_address.isEmpty();
    if (!dialling && !dialled) {
        return false;
    }
    const QString own = _own_onion_address();
    const QString peer = onion_address_input->text().trimmed();
    const std::optional<bool> ours = reconnect::keeps_own_dial(own, peer);
    if (!ours) {
        diag::line(QStringLiteral("Crossing connections: own address unknown, taking the peer's"));
        return false;
    }
    if (*ours) {
        diag::line(QStringLiteral("Crossing connections: keeping ours (%1 sorts before %2)")
                       .arg(own, peer));
        incoming->close();
        return true;
    }
    diag::line(QStringLiteral("Crossing connections: taking the peer's (%1 sorts before %2)")
                   .arg(peer, own));
    return false;
}

// The media thread is asked to stop first and waited for last, so it can wind down while playback
// is being closed.
void Quorvane::_stop_call() {
    // The connection is closed already, so no send of the media thread waits on it.
    if (media_streamer) {
        media_streamer->request_stop();
    }
    if (audio_playback) {
        audio_playback->stop();
        audio_playback.reset();
    }
    if (media_streamer) {
        media_streamer->stop_stream();
        media_streamer.reset();
    }
    video_display->setPixmap(QPixmap());
    video_display->setText(QStringLiteral("Waiting for peer video stream..."));
    // A running recording outlives the call, so its button stays usable to stop it.
    if (!is_recording) {
        record_button->setEnabled(false);
    }
    update_video_indicator(cam_toggle->isChecked());
    update_mic_indicator(mic_toggle->isChecked());
}

void Quorvane::_interrupt_transfers() {
    if (receiving_file_spool) {
        diag::line(QStringLiteral("FILE: %1 interrupted").arg(receiving_file_name));
        _cleanup_file_transfer(INTERRUPTED); // the temporary file goes with it
    }
    // A FILE_CANCEL on the next connection cannot be the answer to one sent on this connection, so
    // it must not be taken for it in handle_file_cancel.
    _receive_failure_sent_cancel = false;
    for (const int row : _send_queue.interrupt_all()) {
        if (QTableWidgetItem* item = transfer_table->item(row, STATUS_COLUMN)) {
            item->setText(INTERRUPTED);
        }
        remove_cancel_button(transfer_table, row);
    }
}

void Quorvane::_reconnect_waiting(int attempt, qint64 delay_ms) {
    // Rounded up, and at least 1, so the status never promises 0 seconds: 1500 ms gives 2499 /
    // 1000 = 2, 1000 ms gives 1, and 0 ms is raised to 1.
    const qint64 seconds = std::max<qint64>(1, (delay_ms + 999) / 1000);
    set_status(
        QStringLiteral("Status: ⚠️ Peer disconnected: reconnecting in %1 s (attempt %2)...")
            .arg(seconds)
            .arg(attempt));
}

void Quorvane::_reconnect_now(int attempt) {
    set_status(QStringLiteral("Status: ⚠️ Peer disconnected: reconnecting (attempt %1)...")
                   .arg(attempt));
    // Dials the address of the last successful first dial, not the text now in the address field,
    // which the user may have edited since.
    _start_dial(_dialled_address, _dialled_port, true);
}

// The lines held for the session go to the history as not sent, and the first returns to the input
// field if that is empty. Sending is switched off while the link is down, since _link_lost left it
// on just to collect lines for a reconnect that is no longer coming.
void Quorvane::_reconnect_gave_up(const QString& error) {
    diag::line(QStringLiteral("Reconnect given up: %1").arg(error));
    set_status(QStringLiteral("Status: ❌ Reconnect failed: %1").arg(error));
    _drop_pending_chat();
    if (_link == Link::down) {
        send_button->setEnabled(false);
    }
}
