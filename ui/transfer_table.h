#pragma once

#include <QString>

class QPushButton;
class QTableWidget;

// Columns of the transfer table, shared by the sending and receiving rows.
enum TransferColumn {
    FILE_COLUMN = 0,
    SIZE_COLUMN,
    STATUS_COLUMN,
    PROGRESS_COLUMN,
    ACTIONS_COLUMN
};

// Appends one transfer's row (name, size text, status, a 0..100 progress bar and a
// "Cancel" button) and returns the button, for the caller to connect.
QPushButton* append_transfer_row(QTableWidget* table, const QString& name, const QString& size_text,
                                 const QString& status);

// Takes the "Cancel" button out of an ended row, if it still has one; it disappears at once.
void remove_cancel_button(QTableWidget* table, int row);
