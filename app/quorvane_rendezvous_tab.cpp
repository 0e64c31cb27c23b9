#include "app/quorvane.h"
#include "base/diag.h"
#include "base/errors.h"
#include "base/utf8.h"
#include "ui/widget_helpers.h"

#include <QApplication>
#include <QClipboard>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

using errors::text_of;

// A fixed-height key field whose text wraps anywhere, never scrolling sideways.
QTextEdit* make_key_field(QWidget* parent) {
    auto* field = new QTextEdit(parent);
    field->setAcceptRichText(false);
    field->setMinimumHeight(120);
    field->setMaximumHeight(120);
    field->setMinimumWidth(350);
    field->setMaximumWidth(500);
    field->setLineWrapMode(QTextEdit::WidgetWidth);
    field->setWordWrapMode(QTextOption::WrapAnywhere);
    field->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return field;
}

QPushButton* make_button(const QString& text, const QString& object_name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    if (!object_name.isEmpty()) {
        button->setObjectName(object_name);
    }
    return button;
}

const QString VERIFIED_STYLE =
    QStringLiteral("background-color: green; color: white; font-weight: bold;");
const QString FAILED_STYLE =
    QStringLiteral("background-color: red; color: white; font-weight: bold;");

} // namespace

QWidget* Quorvane::create_rendezvous_tab() {
    // The five groups need more height than the smallest window leaves the tab, and the key
    // fields have a fixed height: rather than squeeze the groups over each other, the page
    // scrolls when the window is too short for it.
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("rendezvous_tab"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("rendezvous_content"));
    auto* layout = new QVBoxLayout(page);
    // The tab's frame and the first group's title margin already space the page from the
    // tabs; without margins of its own above and below it fits the first-run window.
    const QMargins margins = layout->contentsMargins();
    layout->setContentsMargins(margins.left(), 0, margins.right(), 0);

    // My Hidden Service Address
    auto* address_group = new QGroupBox(QStringLiteral("My Hidden Service Address"), page);
    auto* address_layout = new QVBoxLayout(address_group);
    my_onion_address_display = new QLineEdit(QStringLiteral("Initializing..."), address_group);
    my_onion_address_display->setReadOnly(true);
    name_widget(my_onion_address_display, QStringLiteral("my_onion_address_display"),
                QStringLiteral("My Hidden Service Address"));
    address_layout->addWidget(my_onion_address_display);
    auto* copy_address = make_button(QStringLiteral("📋 Copy Address"),
                                     QStringLiteral("copy_address_button"), address_group);
    connect(copy_address, &QPushButton::clicked, this, &Quorvane::copy_my_onion_address);
    address_layout->addWidget(copy_address);
    layout->addWidget(address_group);

    // Your Nickname
    auto* nickname_group = new QGroupBox(QStringLiteral("Your Nickname"), page);
    auto* nickname_layout = new QHBoxLayout(nickname_group);
    nickname_input = new QLineEdit(nickname_group);
    name_widget(nickname_input, QStringLiteral("nickname_input"));
    nickname_input->setText(local_nickname);
    nickname_layout->addWidget(make_label(QStringLiteral("Nickname:"), nickname_input));
    nickname_layout->addWidget(nickname_input);
    // Connected after the initial text, so building the tab stores nothing.
    connect(nickname_input, &QLineEdit::textChanged, this, &Quorvane::update_local_nickname);
    layout->addWidget(nickname_group);

    // Connection
    auto* connection_group = new QGroupBox(QStringLiteral("Connection"), page);
    auto* connection_layout = new QVBoxLayout(connection_group);
    auto* address_row = new QHBoxLayout;
    onion_address_input = new QLineEdit(connection_group);
    name_widget(onion_address_input, QStringLiteral("onion_address_input"));
    onion_address_input->setPlaceholderText(QStringLiteral("abcd1234.onion"));
    address_row->addWidget(make_label(QStringLiteral("Peer Address:"), onion_address_input));
    address_row->addWidget(onion_address_input);
    connection_layout->addLayout(address_row);
    auto* port_row = new QHBoxLayout;
    port_input = new QLineEdit(QString::number(SERVICE_PORT), connection_group);
    name_widget(port_input, QStringLiteral("port_input"));
    port_input->setMaximumWidth(80);
    port_row->addWidget(make_label(QStringLiteral("Port:"), port_input));
    port_row->addWidget(port_input);
    port_row->addStretch();
    connection_layout->addLayout(port_row);
    connect_button = make_button(QStringLiteral("1. Connect"), QStringLiteral("connect_button"),
                                 connection_group);
    connect(connect_button, &QPushButton::clicked, this, &Quorvane::initiate_connection);
    connection_layout->addWidget(connect_button);
    layout->addWidget(connection_group);

    // E2EE Key Exchange
    auto* key_group = new QGroupBox(QStringLiteral("E2EE Key Exchange"), page);
    auto* key_layout = new QVBoxLayout(key_group);
    auto* columns = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    pub_key_display = make_key_field(key_group);
    name_widget(pub_key_display, QStringLiteral("pub_key_display"));
    pub_key_display->setReadOnly(true);
    pub_key_display->setPlainText(QString::fromUtf8(crypto->get_public_key_bytes()));
    left->addWidget(make_label(QStringLiteral("Your Public Key:"), pub_key_display));
    left->addWidget(pub_key_display);
    auto* copy_key = make_button(QStringLiteral("📋 Copy Public Key"),
                                 QStringLiteral("copy_public_key_button"), key_group);
    connect(copy_key, &QPushButton::clicked, this, &Quorvane::copy_my_public_key);
    left->addWidget(copy_key);
    auto* right = new QVBoxLayout;
    peer_pub_key_input = make_key_field(key_group);
    name_widget(peer_pub_key_input, QStringLiteral("peer_pub_key_input"));
    peer_pub_key_input->setPlaceholderText(QStringLiteral("Paste here..."));
    right->addWidget(make_label(QStringLiteral("Peer's Public Key:"), peer_pub_key_input));
    right->addWidget(peer_pub_key_input);
    right->addStretch();
    columns->addLayout(left, 1);
    columns->addLayout(right, 1);
    key_layout->addLayout(columns);
    key_exchange_button = make_button(QStringLiteral("2. Exchange Keys"),
                                      QStringLiteral("key_exchange_button"), key_group);
    key_exchange_button->setEnabled(false);
    connect(key_exchange_button, &QPushButton::clicked, this, &Quorvane::perform_key_exchange);
    key_layout->addWidget(key_exchange_button);
    layout->addWidget(key_group);

    // Fingerprint Verification
    auto* fp_group = new QGroupBox(QStringLiteral("Fingerprint Verification"), page);
    auto* fp_layout = new QVBoxLayout(fp_group);
    auto* local_row = new QHBoxLayout;
    local_fp_display = new QLineEdit(QStringLiteral("N/A"), fp_group);
    local_fp_display->setReadOnly(true);
    name_widget(local_fp_display, QStringLiteral("local_fp_display"));
    local_row->addWidget(make_label(QStringLiteral("Your Local:"), local_fp_display));
    local_row->addWidget(local_fp_display);
    fp_layout->addLayout(local_row);
    auto* peer_row = new QHBoxLayout;
    peer_fp_display = new QLineEdit(QStringLiteral("N/A"), fp_group);
    peer_fp_display->setReadOnly(true);
    name_widget(peer_fp_display, QStringLiteral("peer_fp_display"));
    peer_row->addWidget(make_label(QStringLiteral("Peer's:"), peer_fp_display));
    peer_row->addWidget(peer_fp_display);
    fp_layout->addLayout(peer_row);
    verify_button =
        make_button(QStringLiteral("3. Verify Peer"), QStringLiteral("verify_button"), fp_group);
    verify_button->setEnabled(false);
    connect(verify_button, &QPushButton::clicked, this, &Quorvane::verify_peer_trust);
    fp_layout->addWidget(verify_button);
    layout->addWidget(fp_group);

    layout->addStretch();

    for (QWidget* field :
         {static_cast<QWidget*>(my_onion_address_display), static_cast<QWidget*>(nickname_input),
          static_cast<QWidget*>(onion_address_input), static_cast<QWidget*>(port_input),
          static_cast<QWidget*>(pub_key_display), static_cast<QWidget*>(peer_pub_key_input),
          static_cast<QWidget*>(local_fp_display), static_cast<QWidget*>(peer_fp_display)}) {
        setup_context_menu(field);
    }
    scroll->setWidget(page);
    return scroll;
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
    settings.setValue(QStringLiteral("local_nickname"), local_nickname);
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
    try {
        set_status(QStringLiteral("Status: Connecting to %1:%2...").arg(address).arg(port));
        status_label->repaint(); // the dial below blocks this thread
        if (current_peer_socket) {
            current_peer_socket->close();
        }
        current_peer_socket =
            std::make_shared<AnonSocket>(endpoints.socks_addr, endpoints.socks_port);
        current_peer_socket->connect_anon(address, port);
        set_status(QStringLiteral("Status: ✅ Connected"));
        key_exchange_button->setEnabled(true);
        connect_button->setEnabled(false);
    } catch (const std::exception& e) {
        set_status(QStringLiteral("Status: ❌ Connection failed: %1").arg(text_of(e)));
    }
}

// By value: the copy made on this thread is what hands the socket over (ConnectionHandoff).
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void Quorvane::handle_incoming_connection(ConnectionHandoff connection) {
    diag::line(QStringLiteral("✓ Incoming connection!"));
    const AnonSocketPtr& incoming = connection.socket();
    if (!incoming) {
        return;
    }
    if (current_peer_socket && crypto->has_session_key()) {
        diag::line(QStringLiteral("Already connected, rejecting"));
        incoming->close();
        return;
    }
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
    try {
        crypto->derive_shared_secret(peer_key.toUtf8());
        const QString fingerprint = crypto->get_fingerprint();
        local_fp_display->setText(fingerprint);
        verify_button->setEnabled(true);
        current_peer_socket->send_data(crypto->encrypt(local_nickname.toUtf8()),
                                       DataPacketType::NICKNAME);
        current_peer_socket->send_data(crypto->encrypt(fingerprint.toUtf8()),
                                       DataPacketType::FINGERPRINT);
        set_status(QStringLiteral("Status: ✅ E2EE established"));
        append_chat_line(
            QStringLiteral(
                "<span style='color: orange;'>--- E2EE established. Fingerprint: %1 ---</span><br>")
                .arg(fingerprint));
        key_exchange_button->setEnabled(false);
        send_button->setEnabled(true);
        if (!selected_file_path.isEmpty()) {
            send_file_button->setEnabled(true);
        }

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
        connect(listener, &SocketListener::file_cancel_received, this,
                &Quorvane::handle_file_cancel, Qt::QueuedConnection);
        listener->start();

        start_media_stream();
        tabs->setCurrentIndex(1);
    } catch (const CryptoHandler::OwnPublicKeyError& e) {
        // Refused before anything was derived: the state is as before the click.
        set_status(QStringLiteral("Status: ❌ %1").arg(text_of(e)));
    } catch (const std::exception& e) {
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
    const auto nickname = open_text(*crypto, sealed);
    if (!nickname) {
        return;
    }
    peer_nickname = *nickname;
    update_peer_list_display();
    append_chat_line(QStringLiteral("<span style='color: orange;'>--- Peer: %1 ---</span><br>")
                         .arg(html_escape(neutralize_for_display(peer_nickname))));
}

void Quorvane::handle_incoming_fingerprint(const QByteArray& sealed) {
    const auto fingerprint = open_text(*crypto, sealed);
    if (!fingerprint) {
        return;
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
