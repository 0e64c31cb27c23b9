/*
 * Builds the window's frame, a central widget whose vertical layout holds the tabs, and the
 * separate status label that goes below them.
 */
#include "ui/main_view.h"

#include <QLabel>
#include <QMainWindow>
#include <QTabWidget>
#include <QVBoxLayout>

QLabel* build_status_label() {
    auto* label = new QLabel(QStringLiteral("Status: Ready to connect."));
    label->setObjectName(QStringLiteral("status_label"));
    // Peer-supplied text can reach the status line; it must never render as markup.
    label->setTextFormat(Qt::PlainText);
    label->setAccessibleName(QStringLiteral("Status"));
    return label;
}

MainView build_main_view(QMainWindow* window) {
    MainView v;
    v.central = new QWidget(window);
    v.layout = new QVBoxLayout(v.central);
    // The window takes ownership of the central widget here and deletes one set earlier.
    window->setCentralWidget(v.central);

    v.tabs = new QTabWidget(v.central);
    v.tabs->setObjectName(QStringLiteral("tabs"));
    v.layout->addWidget(v.tabs);
    return v;
}
