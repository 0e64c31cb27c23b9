/*
 * Builds the dialog for choosing how Tor is reached and returns pointers to the widgets its caller
 * needs. It checks no radio button and leaves the accepted signal unconnected, so the first choice
 * and the handling of OK belong to the caller. The dialog owns the widgets and deletes itself on
 * closing, after which the pointers in the view must not be used.
 */
#include "ui/tor_network_view.h"

#include "ui/widget_helpers.h"

#include <QButtonGroup>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QVBoxLayout>

TorNetworkView build_tor_network_view(QWidget* parent) {
    TorNetworkView view;
    view.dialog = new QDialog(parent);
    view.dialog->setObjectName(QStringLiteral("tor_network_dialog"));
    view.dialog->setWindowTitle(QStringLiteral("Tor Network"));
    view.dialog->setWindowModality(Qt::WindowModal);
    view.dialog->setAttribute(Qt::WA_DeleteOnClose);
    view.dialog->setMinimumWidth(560);

    auto* layout = new QVBoxLayout(view.dialog);
    auto* intro = make_label(QStringLiteral(
        "How Quorvane's own Tor connects to the Tor network. Where Tor is blocked, bridges "
        "hide that you use Tor."));
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* group = new QButtonGroup(view.dialog);
    // Adds each button to the layout as it is made, so the order of the calls is the order on
    // screen. That is why the bridge lines are built between the obfs4 and snowflake choices.
    const auto radio = [&](const QString& name, const QString& text) {
        auto* button = new QRadioButton(text, view.dialog);
        name_widget(button, name, text);
        group->addButton(button);
        layout->addWidget(button);
        return button;
    };
    view.direct = radio(QStringLiteral("tor_direct_radio"),
                        QStringLiteral("Connect to the Tor network directly"));
    view.obfs4 = radio(QStringLiteral("tor_obfs4_radio"), QStringLiteral("Use obfs4 bridges"));

    view.bridge_lines = new QPlainTextEdit(view.dialog);
    auto* bridges_label =
        make_label(QStringLiteral("Bridge lines (one per line):"), view.bridge_lines);
    name_widget(view.bridge_lines, QStringLiteral("tor_bridge_lines_input"),
                QStringLiteral("Bridge lines (one per line)"));
    view.bridge_lines->setPlaceholderText(
        QStringLiteral("obfs4 192.0.2.10:443 0123456789ABCDEF0123456789ABCDEF01234567 "
                       "cert=... iat-mode=0"));
    view.bridge_lines->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Tab moves to the next widget instead of typing a tab into a bridge line.
    view.bridge_lines->setTabChangesFocus(true);
    layout->addWidget(bridges_label);
    layout->addWidget(view.bridge_lines);

    view.snowflake = radio(QStringLiteral("tor_snowflake_radio"), QStringLiteral("Use snowflake"));
    view.existing =
        radio(QStringLiteral("tor_existing_radio"),
              QStringLiteral("Use a Tor that is already running (Tor Browser, a system Tor)"));

    // Starts empty and hidden; the caller has to set the text and show it.
    view.error = make_label(QString());
    view.error->setObjectName(QStringLiteral("tor_network_error"));
    view.error->setWordWrap(true);
    view.error->setStyleSheet(QStringLiteral("color: #c0392b;"));
    view.error->hide();
    layout->addWidget(view.error);

    view.buttons =
        new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, view.dialog);
    view.buttons->setObjectName(QStringLiteral("tor_network_buttons"));
    layout->addWidget(view.buttons);
    QObject::connect(view.buttons, &QDialogButtonBox::rejected, view.dialog, &QDialog::reject);

    // The lines matter only for their choice.
    QLabel* const label = bridges_label;
    // Plain pointers, captured by value, because the lambda outlives this function and its local
    // view.
    QPlainTextEdit* const lines = view.bridge_lines;
    const auto follow = [label, lines](bool obfs4) {
        label->setEnabled(obfs4);
        lines->setEnabled(obfs4);
    };
    // toggled fires on both checking and unchecking, so one connection covers both.
    QObject::connect(view.obfs4, &QRadioButton::toggled, view.dialog, follow);
    // No signal comes for the initial unchecked state, so it is applied by hand.
    follow(false);
    return view;
}
