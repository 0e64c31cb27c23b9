#include "ui/transfer_table.h"

#include "ui/widget_helpers.h"

#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>

QPushButton* append_transfer_row(QTableWidget* table, const QString& name, const QString& size_text,
                                 const QString& status) {
    const int row = table->rowCount();
    table->insertRow(row);
    table->setItem(row, FILE_COLUMN, new QTableWidgetItem(neutralize_for_display(name)));
    table->setItem(row, SIZE_COLUMN, new QTableWidgetItem(size_text));
    table->setItem(row, STATUS_COLUMN, new QTableWidgetItem(status));
    auto* bar = new QProgressBar;
    bar->setRange(0, 100);
    table->setCellWidget(row, PROGRESS_COLUMN, bar);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setMaximumWidth(80);
    table->setCellWidget(row, ACTIONS_COLUMN, cancel);
    return cancel;
}

void remove_cancel_button(QTableWidget* table, int row) {
    if (QWidget* button = table->cellWidget(row, ACTIONS_COLUMN)) {
        // The table deletes it only later, from the event loop; hidden now, so that a row
        // that has ended never shows a Cancel that does nothing.
        button->hide();
        table->removeCellWidget(row, ACTIONS_COLUMN);
    }
}
