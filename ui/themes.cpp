/*
 * Holds the dark and light style sheets, each joined from three pieces: the theme's own rules, the
 * shared button rules, and the theme's remaining rules with the disabled and checked buttons. The
 * order of the pieces matters, because between equally specific rules the later one wins. Each
 * sheet is built on the first call and the same string is returned afterwards.
 */
#include "ui/themes.h"

namespace {

// The green buttons look the same in both themes; only their disabled and checked forms
// differ.
const QString BUTTON_RULES = QStringLiteral(R"(QPushButton {
    background-color: #4CAF50;
    color: white;
    border: none;
    padding: 8px 16px;
    border-radius: 4px;
}
QPushButton:hover {
    background-color: #45a049;
}
)");

} // namespace

// Each sheet ends with rules for checked buttons (the call's toggles): a darker fill inside
// an outline, its padding narrowed by the outline's width so the button keeps its size.
const QString& dark_style_sheet() {
    // The QWidget rule matches its subclasses too and is no more specific than the QLineEdit one,
    // so it has to come first or inputs would lose their lighter fill. Likewise the checked rule
    // follows the shared hover rule, so a checked button keeps its dark green under the mouse. The
    // checked padding is 8 - 2 = 6 and 16 - 2 = 14; the checked and disabled rule sets none and so
    // keeps those values.
    static const QString sheet = QStringLiteral(R"(QMainWindow, QWidget {
    background-color: #1e1e1e;
    color: #e0e0e0;
}
QTabWidget::pane {
    border: 1px solid #333;
    background-color: #2d2d2d;
}
QTabBar::tab {
    background-color: #3c3c3c;
    color: #e0e0e0;
    padding: 8px 16px;
    border: 1px solid #555;
}
QTabBar::tab:selected {
    background-color: #2d2d2d;
    border-bottom: 2px solid #4CAF50;
}
QTextEdit, QLineEdit, QListWidget, QTableWidget {
    background-color: #2d2d2d;
    color: #e0e0e0;
    border: 1px solid #555;
}
QTableWidget {
    gridline-color: #555;
    selection-background-color: #4CAF50;
    selection-color: white;
}
QHeaderView::section {
    background-color: #3c3c3c;
    color: #e0e0e0;
    padding: 4px;
    border: 1px solid #555;
    font-weight: bold;
}
)") + BUTTON_RULES + QStringLiteral(R"(QPushButton:disabled {
    background-color: #555;
    color: #888;
}
QLabel {
    color: #e0e0e0;
}
QGroupBox {
    border: 1px solid #555;
    border-radius: 4px;
    margin-top: 8px;
    color: #e0e0e0;
}
QGroupBox::title {
    subcontrol-origin: margin;
    left: 10px;
    padding: 0 3px;
}
QComboBox {
    background-color: #3c3c3c;
    color: #e0e0e0;
    border: 1px solid #555;
    padding: 4px;
}
QComboBox::drop-down {
    border: none;
}
QComboBox::down-arrow {
    image: none;
    border-left: 5px solid transparent;
    border-right: 5px solid transparent;
    border-top: 5px solid #e0e0e0;
}
QMenuBar {
    background-color: #2d2d2d;
    color: #e0e0e0;
}
QMenuBar::item:selected {
    background-color: #4CAF50;
}
QMenu {
    background-color: #2d2d2d;
    color: #e0e0e0;
    border: 1px solid #555;
}
QMenu::item:selected {
    background-color: #4CAF50;
}
QPushButton:checked {
    background-color: #1b5e20;
    border: 2px solid #e0e0e0;
    padding: 6px 14px;
}
QPushButton:checked:disabled {
    background-color: #555;
    border: 2px solid #888;
}
)");
    return sheet;
}

// Sets fewer rules than the dark sheet: labels, menus and table headers have none of their own
// here and rely on the white and black of the first rule. A widget type added to the dark sheet
// needs an entry here only if those colours do not suit it. The button pieces must stay in the
// same order as in the dark sheet.
const QString& light_style_sheet() {
    static const QString sheet = QStringLiteral(R"(QMainWindow, QWidget {
    background-color: white;
    color: black;
}
QTabWidget::pane {
    border: 1px solid #ccc;
}
QTabBar::tab {
    background-color: #f0f0f0;
    padding: 8px 16px;
    border: 1px solid #ccc;
}
QTabBar::tab:selected {
    background-color: white;
    border-bottom: 2px solid #4CAF50;
}
QTextEdit, QLineEdit, QListWidget, QTableWidget {
    border: 1px solid #ccc;
}
)") + BUTTON_RULES + QStringLiteral(R"(QPushButton:disabled {
    background-color: #ccc;
    color: #666;
}
QGroupBox {
    border: 1px solid #ccc;
    border-radius: 4px;
    margin-top: 8px;
}
QGroupBox::title {
    subcontrol-origin: margin;
    left: 10px;
    padding: 0 3px;
}
QComboBox {
    border: 1px solid #ccc;
    padding: 4px;
}
QPushButton:checked {
    background-color: #1b5e20;
    border: 2px solid #333;
    padding: 6px 14px;
}
QPushButton:checked:disabled {
    background-color: #ccc;
    border: 2px solid #666;
}
)");
    return sheet;
}
