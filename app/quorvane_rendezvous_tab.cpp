#include "app/quorvane.h"
#include "base/diag.h"
#include "base/errors.h"
#include "base/utf8.h"
#include "ui/rendezvous_view.h"
#include "ui/widget_helpers.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <utility>

namespace {

using errors::text_of;

const QString VERIFIED_STYLE =
    QStringLiteral("background-color: green; color: white; font-weight: bold;");
const QString FAILED_STYLE =
    QStringLiteral("background-color: red; color: white; font-weight: bold;");

} // namespace

QWidget* Quorvane::create_rendezvous_tab() {
    const RendezvousView view =
        build_rendezvous_view(local_nickname, QString::fromUtf8(crypto->get_public_key_bytes()));
    my_onion_address_display = view.my_onion_address_display;
    nickname_input = view.nickname_input;
    onion_address_input = view.onion_address_input;
    port_input = view.port_input;
    connect_button = view.connect_button;
    pub_key_display = view.pub_key_display;
    peer_pub_key_input = view.peer_pub_key_input;
    key_exchange_button = view.key_exchange_button;
    local_fp_display = view.local_fp_display;
    peer_fp_display = view.peer_fp_display;
    verify_button = view.verify_button;

    connect(view.copy_address_button, &QPushButton::clicked, this,
            &Quorvane::copy_my_onion_address);
    // Connected after the initial text, so building the tab stores nothing.
    connect(nickname_input, &QLineEdit::textChanged, this, &Quorvane::update_local_nickname);
    connect(connect_button, &QPushButton::clicked, this, &Quorvane::initiate_connection);
    connect(view.copy_public_key_button, &QPushButton::clicked, this,
            &Quorvane::copy_my_public_key);
    connect(key_exchange_button, &QPushButton::clicked, this, &Quorvane::perform_key_exchange);
    connect(peer_pub_key_input, &QTextEdit::textChanged, this, &Quorvane::_peer_key_edited);
    connect(verify_button, &QPushButton::clicked, this, &Quorvane::verify_peer_trust);

    for (QWidget* field :
         {static_cast<QWidget*>(my_onion_address_display), static_cast<QWidget*>(nickname_input),
          static_cast<QWidget*>(onion_address_input), static_cast<QWidget*>(port_input),
          static_cast<QWidget*>(pub_key_display), static_cast<QWidget*>(peer_pub_key_input),
          static_cast<QWidget*>(local_fp_display), static_cast<QWidget*>(peer_fp_display)}) {
        setup_context_menu(field);
    }
    return view.page;
}

void Quorvane::copy_my_onion_address() {
    // Only the address the service was published under is worth handing to a peer: until
    // then the field holds a placeholder or why there is none.
    const std::optional<QString> address = tor_service->get_onion_address();
    if (!address) {
        if (!my_onion_address_display->text().startsWith(QStringLiteral("❌"))) {
            set_status(QStringLiteral("Status: ❌ No address yet: the hidden service is not "
                                      "published"));
        }
        return;
    }
    QApplication::clipboard()->setText(*address);
    set_status(QStringLiteral("Status: ✓ Address copied"));
}

void Quorvane::copy_my_public_key() {
    const QString key = pub_key_display->toPlainText();
    if (key.isEmpty()) {
        return;
    }
    QApplication::clipboard()->setText(key);
    set_status(QStringLiteral("Status: ✓ Public key copied"));
}

void Quorvane::update_local_nickname() {
    const QString nickname = nickname_input->text().trimmed();
    if (nickname.isEmpty()) {
        return;
    }
    local_nickname = nickname;
    settings.setValue(KEY_LOCAL_NICKNAME, local_nickname);
}

void Quorvane::initiate_connection() {
    const QString address = onion_address_input->text().trimmed();
    const QString port_text = port_input->text().trimmed();
    bool is_number = false;
    const qlonglong port = port_text.toLongLong(&is_number);
    if (!is_number) {
        set_status(
            QStringLiteral("Status: ❌ Invalid port: \"%1\" is not a whole number").arg(port_text));
        return;
    }
    if (!address.endsWith(QStringLiteral(".onion"))) {
        set_status(QStringLiteral("Status: ❌ Invalid address"));
        return;
    }
    set_status(QStringLiteral("Status: Connecting to %1:%2...").arg(address).arg(port));
    // The user chose whom to reach: an automatic reconnect ends here, and lines held for
    // it are given back.
    if (_reconnector.active()) {
        _reconnector.finish();
        _drop_pending_chat();
    }
    _start_dial(address, port, false);
}

// By value: the copy made on this thread is what hands the socket over (ConnectionHandoff).
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void Quorvane::handle_incoming_connection(ConnectionHandoff connection) {
    threads::assert_gui_thread();
    diag::line(QStringLiteral("✓ Incoming connection!"));
    const AnonSocketPtr& incoming = connection.socket();
    if (!incoming) {
        return;
    }
    if (current_peer_socket && crypto->has_session_key()) {
        const bool alive = current_peer_socket->is_connected() && _link != Link::down;
        // A connection taken on by itself that has not shown the session key may be a
        // stranger's: the peer's newer one takes its place.
        const bool unproven = _link == Link::checking && _checking_incoming && !_link_proven;
        if (_link == Link::none || (alive && !unproven)) {
            diag::line(QStringLiteral("Already connected, rejecting"));
            incoming->close();
            return;
        }
        diag::line(alive ? QStringLiteral("Replacing a connection that never showed the session "
                                          "key")
                         : QStringLiteral("Session connection is down, taking the new one"));
        _resume_on(incoming, true);
        return;
    }
    if (_settle_crossing(incoming)) {
        return;
    }
    _dialer.reset(); // a dial under way is dropped for the peer's connection
    _dialled_address.clear();
    const AnonSocketPtr replaced = std::exchange(current_peer_socket, incoming);
    if (replaced) {
        replaced->close();
    }
    set_status(QStringLiteral("Status: ✅ Incoming connection! Waiting for key exchange..."));
    connect_button->setEnabled(false);
    key_exchange_button->setEnabled(true);
    append_chat_line(QStringLiteral("<span style='color: orange;'>--- Incoming connection! Perform "
                                    "key exchange. ---</span><br>"));
}

void Quorvane::perform_key_exchange() {
    if (!current_peer_socket) {
        return;
    }
    update_local_nickname();
    const QString peer_key = peer_pub_key_input->toPlainText().trimmed();
    if (peer_key.isEmpty()) {
        set_status(QStringLiteral("Status: ❌ Need peer's public key"));
        return;
    }
    if (listener_thread) {
        _redo_key_exchange(peer_key);
        return;
    }
    const QString old_fingerprint = crypto->get_fingerprint(); // of an earlier session
    try {
        crypto->derive_shared_secret(peer_key.toUtf8());
        const QString fingerprint = crypto->get_fingerprint();
        local_fp_display->setText(fingerprint);
        verify_button->setEnabled(true);
        if (!old_fingerprint.isEmpty() && fingerprint != old_fingerprint) {
            // A new connection with another key (the peer started anew): the check of the
            // old peer does not hold for this one.
            peer_fingerprint.clear();
            peer_fp_display->setText(QStringLiteral("N/A"));
            is_peer_verified = false;
            verify_button->setText(QStringLiteral("3. Verify Peer"));
            verify_button->setStyleSheet(QString());
        }
        _send_nickname_and_fingerprint();
        set_status(QStringLiteral("Status: ✅ E2EE established"));
        append_chat_line(
            QStringLiteral(
                "<span style='color: orange;'>--- E2EE established. Fingerprint: %1 ---</span><br>")
                .arg(fingerprint));
        key_exchange_button->setEnabled(false);
        _exchanged_peer_key = peer_key;
        send_button->setEnabled(true);
        if (!selected_file_path.isEmpty()) {
            send_file_button->setEnabled(true);
        }

        _start_listener();
        _link = Link::up;
        _link_proven = false;
        _checking_incoming = false;
        _resumed = false;
        _reconnector.finish();

        start_media_stream();
        tabs->setCurrentIndex(1);
    } catch (const CryptoHandler::OwnPublicKeyError& e) {
        // Refused before anything was derived: the state is as before the click.
        set_status(QStringLiteral("Status: ❌ %1").arg(text_of(e)));
    } catch (const std::exception& e) {
        set_status(QStringLiteral("Status: ❌ Key exchange failed: %1").arg(text_of(e)));
    }
}

void Quorvane::_send_nickname_and_fingerprint() {
    current_peer_socket->send_data(crypto->encrypt(local_nickname.toUtf8()),
                                   DataPacketType::NICKNAME);
    current_peer_socket->send_data(crypto->encrypt(crypto->get_fingerprint().toUtf8()),
                                   DataPacketType::FINGERPRINT);
}

void Quorvane::_peer_key_edited() {
    // Before the session runs, the connected state alone decides.
    if (!listener_thread) {
        return;
    }
    const QString key = peer_pub_key_input->toPlainText().trimmed();
    key_exchange_button->setEnabled(!key.isEmpty() && key != _exchanged_peer_key);
}

void Quorvane::_redo_key_exchange(const QString& peer_key) {
    // A file's frames sealed under two keys cannot be put together at the other end.
    if (sending_file_transfer || !queued_file_transfers.empty() || receiving_file_spool) {
        set_status(QStringLiteral("Status: ❌ Cannot exchange keys again: a file transfer is "
                                  "running; cancel it or wait until it ends"));
        return;
    }
    const QString old_fingerprint = crypto->get_fingerprint();
    try {
        // The nonce counter runs on across derivations, so the call's and the chat's frames
        // sealed from now on never repeat a nonce under any key.
        crypto->derive_shared_secret(peer_key.toUtf8());
        const QString fingerprint = crypto->get_fingerprint();
        local_fp_display->setText(fingerprint);
        const bool changed = fingerprint != old_fingerprint;
        if (changed) {
            // The peer's fingerprint and the check of it belonged to the old key.
            peer_fingerprint.clear();
            peer_fp_display->setText(QStringLiteral("N/A"));
            is_peer_verified = false;
            verify_button->setText(QStringLiteral("3. Verify Peer"));
            verify_button->setStyleSheet(QString());
        }
        _send_nickname_and_fingerprint();
        // What was dropped here came under the old key; the peer has ours under the new one.
        _peer_missed_fingerprint = false;
        _exchanged_peer_key = peer_key;
        key_exchange_button->setEnabled(false);
        set_status(changed ? QStringLiteral("Status: ✅ E2EE established with the new key: "
                                            "verify your peer again")
                           : QStringLiteral("Status: ✅ E2EE established"));
        append_chat_line(
            QStringLiteral(
                "<span style='color: orange;'>--- E2EE established. Fingerprint: %1 ---</span><br>")
                .arg(fingerprint));
    } catch (const CryptoHandler::OwnPublicKeyError& e) {
        set_status(QStringLiteral("Status: ❌ %1").arg(text_of(e)));
    } catch (const std::exception& e) {
        // "2. Exchange Keys" stays enabled: the field still differs from the key exchanged.
        set_status(QStringLiteral("Status: ❌ Key exchange failed: %1").arg(text_of(e)));
    }
}

namespace {

// A peer's nickname or fingerprint longer than this is cut and ends in "…".
constexpr qsizetype PEER_TEXT_CHARACTERS = 256;

// The opened, trimmed UTF-8 text of a sealed payload (at most PEER_TEXT_CHARACTERS and the
// ellipsis), or nullopt.
std::optional<QString> open_text(const CryptoHandler& crypto, const QByteArray& sealed) {
    try {
        const auto text = decode_utf8_strict(crypto.decrypt(sealed));
        if (!text) {
            return std::nullopt;
        }
        QString trimmed = text->trimmed();
        if (trimmed.isEmpty()) {
            return std::nullopt;
        }
        // The text is shown beside every line the peer sends and in fields; a peer could
        // otherwise make each of them megabytes long.
        if (trimmed.size() > PEER_TEXT_CHARACTERS) {
            qsizetype cut = PEER_TEXT_CHARACTERS;
            if (trimmed.at(cut - 1).isHighSurrogate()) {
                --cut;
            }
            trimmed = trimmed.left(cut) + QChar(0x2026);
        }
        return trimmed;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

void Quorvane::handle_incoming_nickname(const QByteArray& sealed) {
    threads::assert_gui_thread();
    const auto nickname = open_text(*crypto, sealed);
    if (!nickname) {
        return;
    }
    const bool again = _resumed && *nickname == peer_nickname;
    _frame_opened();
    // A session that came back sends its nickname again: the same one is no news.
    if (again) {
        return;
    }
    peer_nickname = *nickname;
    update_peer_list_display();
    append_chat_line(QStringLiteral("<span style='color: orange;'>--- Peer: %1 ---</span><br>")
                         .arg(html_escape(neutralize_for_display(peer_nickname))));
}

void Quorvane::handle_incoming_fingerprint(const QByteArray& sealed) {
    threads::assert_gui_thread();
    const auto fingerprint = open_text(*crypto, sealed);
    if (!fingerprint) {
        _peer_missed_fingerprint = true;
        return;
    }
    const bool again = _resumed && *fingerprint == peer_fingerprint;
    _frame_opened();
    if (std::exchange(_peer_missed_fingerprint, false)) {
        // Both sides hold the same key now, and the peer may have dropped what this side
        // sent under the one before: it gets our nickname and fingerprint once more.
        try {
            _send_nickname_and_fingerprint();
        } catch (const std::exception& e) {
            set_status(
                QStringLiteral("Status: ❌ Cannot send the fingerprint again: %1").arg(text_of(e)));
        }
    }
    if (again) {
        return; // a session that came back: the fingerprint is the one already shown
    }
    peer_fingerprint = *fingerprint;
    peer_fp_display->setText(peer_fingerprint);
    append_chat_line(QStringLiteral(
        "<span style='color: orange;'>--- Peer fingerprint received ---</span><br>"));
    tabs->setCurrentIndex(0);
}

void Quorvane::verify_peer_trust() {
    const QString local = crypto->get_fingerprint();
    if (!local.isEmpty() && local == peer_fingerprint) {
        is_peer_verified = true;
        verify_button->setText(QStringLiteral("✅ VERIFIED"));
        verify_button->setStyleSheet(VERIFIED_STYLE);
        set_status(QStringLiteral("Status: ✅ Peer verified"));
        return;
    }
    show_message_box(this, QMessageBox::Critical, QStringLiteral("Verification Failed"),
                     QStringLiteral("Fingerprints DO NOT match!"));
    verify_button->setText(QStringLiteral("❌ FAILED"));
    verify_button->setStyleSheet(FAILED_STYLE);
}
