/*
 * Builds the connection page as five groups in a scroll area: own address, nickname, peer address
 * and port, key exchange, and fingerprints. The captions number the user's steps from 1 to 3, and
 * the buttons for steps 2 and 3 start disabled, so other code has to enable them as the session
 * advances. The pointers come back in a RendezvousView whose page is the scroll area, not the
 * content widget inside it. No signals are connected here.
 */
#include "ui/rendezvous_view.h"

#include "base/constants.h"
#include "ui/widget_helpers.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

// A fixed-height key field whose text wraps anywhere, never scrolling sideways.
QTextEdit* make_key_field(QWidget* parent) {
    auto* field = new QTextEdit(parent);
    // Pasted text loses its formatting, so the field holds nothing but characters.
    field->setAcceptRichText(false);
    // Equal minimum and maximum pin the height at 120 pixels, while the width may move between 350
    // and 500.
    field->setMinimumHeight(120);
    field->setMaximumHeight(120);
    field->setMinimumWidth(350);
    field->setMaximumWidth(500);
    field->setLineWrapMode(QTextEdit::WidgetWidth);
    // A long key may have no spaces to break at. Breaking at any character keeps it all visible in
    // width, which matters because the horizontal scroll bar is switched off below.
    field->setWordWrapMode(QTextOption::WrapAnywhere);
    field->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return field;
}

// An empty object_name leaves the button unnamed; the calls below all pass a name.
QPushButton* make_button(const QString& text, const QString& object_name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    if (!object_name.isEmpty()) {
        button->setObjectName(object_name);
    }
    return button;
}

} // namespace

RendezvousView build_rendezvous_view(const QString& nickname, const QString& public_key) {
    RendezvousView v;
    // The five groups need more height than the smallest window leaves the tab, and the key
    // fields have a fixed height: rather than squeeze the groups over each other, the page
    // scrolls when the window is too short for it.
    auto* scroll = new QScrollArea;
    // The tab's name goes on the scroll area because that is the widget handed to the caller; the
    // content inside gets a name of its own.
    scroll->setObjectName(QStringLiteral("rendezvous_tab"));
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the page follow the width and height of the view. Without it the page would keep its
    // own size, and the fields would not widen with the window.
    scroll->setWidgetResizable(true);
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("rendezvous_content"));
    auto* layout = new QVBoxLayout(page);
    // The tab's frame and the first group's title margin already space the page from the
    // tabs; without margins of its own above and below it fits the first-run window.
    const QMargins margins = layout->contentsMargins();
    // Only top and bottom become 0: margins of 9, 9, 9, 9 would turn into 9, 0, 9, 0.
    layout->setContentsMargins(margins.left(), 0, margins.right(), 0);

    // My Hidden Service Address
    auto* address_group = new QGroupBox(QStringLiteral("My Hidden Service Address"), page);
    auto* address_layout = new QVBoxLayout(address_group);
    // This is real text and not a hint, so text() returns "Initializing..." until code puts an
    // address there.
    v.my_onion_address_display = new QLineEdit(QStringLiteral("Initializing..."), address_group);
    v.my_onion_address_display->setReadOnly(true);
    name_widget(v.my_onion_address_display, QStringLiteral("my_onion_address_display"),
                QStringLiteral("My Hidden Service Address"));
    address_layout->addWidget(v.my_onion_address_display);
    v.copy_address_button = make_button(QStringLiteral("📋 Copy Address"),
                                        QStringLiteral("copy_address_button"), address_group);
    address_layout->addWidget(v.copy_address_button);
    layout->addWidget(address_group);

    // Your Nickname
    auto* nickname_group = new QGroupBox(QStringLiteral("Your Nickname"), page);
    auto* nickname_layout = new QHBoxLayout(nickname_group);
    v.nickname_input = new QLineEdit(nickname_group);
    name_widget(v.nickname_input, QStringLiteral("nickname_input"));
    // Filled in before the caller can connect anything, so the starting name triggers no change
    // handler.
    v.nickname_input->setText(nickname);
    nickname_layout->addWidget(make_label(QStringLiteral("Nickname:"), v.nickname_input));
    nickname_layout->addWidget(v.nickname_input);
    layout->addWidget(nickname_group);

    // Connection
    auto* connection_group = new QGroupBox(QStringLiteral("Connection"), page);
    auto* connection_layout = new QVBoxLayout(connection_group);
    auto* address_row = new QHBoxLayout;
    v.onion_address_input = new QLineEdit(connection_group);
    name_widget(v.onion_address_input, QStringLiteral("onion_address_input"));
    v.onion_address_input->setPlaceholderText(QStringLiteral("abcd1234.onion"));
    address_row->addWidget(make_label(QStringLiteral("Peer Address:"), v.onion_address_input));
    address_row->addWidget(v.onion_address_input);
    connection_layout->addLayout(address_row);
    auto* port_row = new QHBoxLayout;
    // The default port is real text, so a field left alone yields SERVICE_PORT. No validator is
    // set: whoever reads the field has to handle empty text, letters and numbers out of range.
    v.port_input = new QLineEdit(QString::number(SERVICE_PORT), connection_group);
    name_widget(v.port_input, QStringLiteral("port_input"));
    v.port_input->setMaximumWidth(80);
    port_row->addWidget(make_label(QStringLiteral("Port:"), v.port_input));
    port_row->addWidget(v.port_input);
    // Takes the rest of the row, so the short port field stays next to its label.
    port_row->addStretch();
    connection_layout->addLayout(port_row);
    v.connect_button = make_button(QStringLiteral("1. Connect"), QStringLiteral("connect_button"),
                                   connection_group);
    connection_layout->addWidget(v.connect_button);
    layout->addWidget(connection_group);

    // E2EE Key Exchange
    auto* key_group = new QGroupBox(QStringLiteral("E2EE Key Exchange"), page);
    auto* key_layout = new QVBoxLayout(key_group);
    auto* columns = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    v.pub_key_display = make_key_field(key_group);
    name_widget(v.pub_key_display, QStringLiteral("pub_key_display"));
    v.pub_key_display->setReadOnly(true);
    // Set as plain text, so the key is shown character for character and not parsed as markup.
    v.pub_key_display->setPlainText(public_key);
    left->addWidget(make_label(QStringLiteral("Your Public Key:"), v.pub_key_display));
    left->addWidget(v.pub_key_display);
    v.copy_public_key_button = make_button(QStringLiteral("📋 Copy Public Key"),
                                           QStringLiteral("copy_public_key_button"), key_group);
    left->addWidget(v.copy_public_key_button);
    auto* right = new QVBoxLayout;
    v.peer_pub_key_input = make_key_field(key_group);
    name_widget(v.peer_pub_key_input, QStringLiteral("peer_pub_key_input"));
    v.peer_pub_key_input->setPlaceholderText(QStringLiteral("Paste here..."));
    right->addWidget(make_label(QStringLiteral("Peer's Public Key:"), v.peer_pub_key_input));
    right->addWidget(v.peer_pub_key_input);
    // The left column ends with a copy button and this one does not; the stretch fills that space
    // and keeps the two key fields level at the top.
    right->addStretch();
    // Equal factors share the width evenly between the columns, though a key field stops growing
    // at 500 pixels.
    columns->addLayout(left, 1);
    columns->addLayout(right, 1);
    key_layout->addLayout(columns);
    v.key_exchange_button = make_button(QStringLiteral("2. Exchange Keys"),
                                        QStringLiteral("key_exchange_button"), key_group);
    // Step 2 is closed at the start, while the Connect button above is left enabled as step 1.
    v.key_exchange_button->setEnabled(false);
    key_layout->addWidget(v.key_exchange_button);
    layout->addWidget(key_group);

    // Fingerprint Verification
    auto* fp_group = new QGroupBox(QStringLiteral("Fingerprint Verification"), page);
    auto* fp_layout = new QVBoxLayout(fp_group);
    auto* local_row = new QHBoxLayout;
    // "N/A" is ordinary text in both fingerprint fields, so code that reads them must not take it
    // for a fingerprint.
    v.local_fp_display = new QLineEdit(QStringLiteral("N/A"), fp_group);
    v.local_fp_display->setReadOnly(true);
    name_widget(v.local_fp_display, QStringLiteral("local_fp_display"));
    local_row->addWidget(make_label(QStringLiteral("Your Local:"), v.local_fp_display));
    local_row->addWidget(v.local_fp_display);
    fp_layout->addLayout(local_row);
    auto* peer_row = new QHBoxLayout;
    v.peer_fp_display = new QLineEdit(QStringLiteral("N/A"), fp_group);
    v.peer_fp_display->setReadOnly(true);
    name_widget(v.peer_fp_display, QStringLiteral("peer_fp_display"));
    peer_row->addWidget(make_label(QStringLiteral("Peer's:"), v.peer_fp_display));
    peer_row->addWidget(v.peer_fp_display);
    fp_layout->addLayout(peer_row);
    v.verify_button =
        make_button(QStringLiteral("3. Verify Peer"), QStringLiteral("verify_button"), fp_group);
    v.verify_button->setEnabled(false);
    fp_layout->addWidget(v.verify_button);
    layout->addWidget(fp_group);

    // In a window taller than the groups need, the spare height gathers here and the groups stay
    // together at the top.
    layout->addStretch();

    // The scroll area takes ownership of the page, so deleting the scroll area deletes every
    // widget in the view. The page's layout has to be set before this call, or the content would
    // not show.
    scroll->setWidget(page);
    v.page = scroll;
    return v;
}
