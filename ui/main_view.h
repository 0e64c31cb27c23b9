#pragma once

class QLabel;
class QMainWindow;
class QTabWidget;
class QVBoxLayout;
class QWidget;

// The status line shown under the tabs. Peer-supplied text can reach it, so it shows plain
// text only.
QLabel* build_status_label();

// The window's central widget with the (still empty) tabs in its layout; the caller adds the
// pages, then the status line below them.
struct MainView {
    QWidget* central = nullptr;
    QVBoxLayout* layout = nullptr;
    QTabWidget* tabs = nullptr;
};
MainView build_main_view(QMainWindow* window);
