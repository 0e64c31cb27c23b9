#include "app/quorvane.h"
#include "base/diag.h"
#include "base/errors.h"
#include "transfer/file_protocol.h"
#include "ui/transfer_table.h"
#include "ui/widget_helpers.h"

#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <chrono>
#include <stdexcept>

namespace {

using errors::text_of;

constexpr auto FILE_RECEIVED_UPDATE_DELAY = std::chrono::milliseconds(200);

} // namespace

void Quorvane::handle_file_start(const QByteArray& payload) {
    threads::assert_gui_thread();
    transfer::FileStart start;
    try {
        start = transfer::parse_file_start(crypto->decrypt(payload));
    } catch (const std::exception& e) {
        diag::line(QStringLiteral("File start error: %1").arg(text_of(e)));
        // The frames that follow belong to the file that could not be read, not to the
        // one still open; adding them to it would corrupt it.
        if (receiving_file_spool) {
            _cleanup_file_transfer(
                QStringLiteral("❌ Error: Interrupted by an unreadable new file"));
        }
        return;
    }
    // A receive still open ends here: its bytes go, and its row says why.
    if (receiving_file_spool) {
        _cleanup_file_transfer(QStringLiteral("❌ Error: Interrupted by a new file"));
    }
    const transfer::Receiver::Started started = _receiver.start(start, download_directory);
    const QString& name = started.name;
    _receive_failure_sent_cancel = false; // the status line shows this file from now on

    const int row = transfer_table->rowCount();
    QPushButton* cancel =
        append_transfer_row(transfer_table, name, transfer::format_megabytes(start.size),
                            QStringLiteral("Receiving..."));
    connect(cancel, &QPushButton::clicked, this, [this, row] { cancel_receiving_file(row); });
    receiving_file_row = row;

    set_status(QStringLiteral("Status: Receiving %1...").arg(neutralize_for_display(name)));
    diag::line(QStringLiteral("FILE START: %1, %2 bytes, row %3")
                   .arg(name, QString::number(start.size), QString::number(row)));

    if (!started.error.isEmpty()) {
        diag::line(QStringLiteral("FILE START: Cannot save %1: %2").arg(name, started.error));
        _fail_receiving_file(started.error);
    }
}

void Quorvane::handle_file_chunk(const QByteArray& payload) {
    threads::assert_gui_thread();
    if (!receiving_file_spool) {
        diag::line(QStringLiteral("FILE CHUNK: No active transfer"));
        return;
    }
    QByteArray plain;
    try {
        plain = crypto->decrypt(payload);
    } catch (const std::exception& e) {
        diag::line(
            QStringLiteral("FILE CHUNK: Decryption error (skipping chunk): %1").arg(text_of(e)));
        _receiver.skip_chunk(); // the file can no longer be whole: refused at FILE_END
        return;
    }
    using Outcome = transfer::Receiver::ChunkOutcome;
    const transfer::Receiver::Chunk chunk = _receiver.add_chunk(plain);
    switch (chunk.outcome) {
    case Outcome::not_open:
        return;
    case Outcome::too_long:
        diag::line(QStringLiteral("FILE CHUNK: %1").arg(chunk.error));
        _fail_receiving_file(chunk.error);
        return;
    case Outcome::failed:
        diag::line(QStringLiteral("File chunk error: %1").arg(chunk.error));
        diag::error(
            QStringLiteral("File chunk error in handle_file_chunk: %1 (after %2 of %3 bytes)")
                .arg(chunk.error, QString::number(chunk.bytes), QString::number(chunk.size)));
        _fail_receiving_file(chunk.error);
        return;
    case Outcome::written:
        break;
    }
    if (chunk.percent) {
        if (auto* bar = qobject_cast<QProgressBar*>(
                transfer_table->cellWidget(*receiving_file_row, PROGRESS_COLUMN))) {
            bar->setValue(*chunk.percent);
        }
        if (chunk.new_tenth) {
            diag::line(QStringLiteral("FILE CHUNK: %1/%2 (%3%)")
                           .arg(QString::number(chunk.bytes), QString::number(chunk.size),
                                QString::number(*chunk.percent)));
        }
    }
}

void Quorvane::handle_file_end() {
    threads::assert_gui_thread();
    using Outcome = transfer::Receiver::EndOutcome;
    const transfer::Receiver::End end = _receiver.finish();
    switch (end.outcome) {
    case Outcome::not_open:
        diag::line(QStringLiteral("FILE END: No active transfer"));
        return;
    case Outcome::refused:
        // A file that is not whole is not saved: no part of it ever appears under its name.
        diag::line(QStringLiteral("FILE END: %1").arg(end.error));
        _cleanup_file_transfer(QStringLiteral("❌ Error: %1").arg(end.error));
        set_status(QStringLiteral("Status: ❌ File save failed: %1").arg(end.error));
        return;
    case Outcome::saved:
        diag::line(
            QStringLiteral("FILE END: Saved to %1").arg(transfer::path_in(end.folder, end.name)));
        _cleanup_file_transfer(QStringLiteral("✅ Received"));
        set_status(
            QStringLiteral("Status: ✅ File %1 received").arg(neutralize_for_display(end.name)));
        _show_file_received(end.name, end.bytes, end.folder);
        return;
    case Outcome::failed:
        diag::line(QStringLiteral("File end error: %1").arg(end.error));
        diag::error(QStringLiteral("File end error in handle_file_end: %1").arg(end.error));
        _cleanup_file_transfer(QStringLiteral("❌ Error: %1").arg(end.error));
        set_status(QStringLiteral("Status: ❌ File save failed: %1").arg(end.error));
        return;
    }
}

void Quorvane::_cleanup_file_transfer(const QString& status) {
    if (receiving_file_row) {
        if (QTableWidgetItem* item = transfer_table->item(*receiving_file_row, STATUS_COLUMN)) {
            item->setText(status);
        }
        remove_cancel_button(transfer_table, *receiving_file_row);
    }
    _receiver.abandon(); // an unsaved spool takes its temporary file with it
    receiving_file_row.reset();
}

void Quorvane::_show_file_received(const QString& saved_name, qint64 bytes, const QString& folder) {
    // One box at a time, and never one that waits: frames go on arriving while it is open,
    // and a box per file, each inside the last, would let a peer exhaust the stack.
    if (file_received_box && file_received_box->isVisible()) {
        ++file_received_later;
        // Told a few times a second at most: laying the box out again for each file of a
        // burst would cost more than receiving it.
        if (!file_received_update_pending) {
            file_received_update_pending = true;
            QTimer::singleShot(FILE_RECEIVED_UPDATE_DELAY, file_received_box, [this] {
                file_received_update_pending = false;
                file_received_box->setInformativeText(
                    file_received_later == 1
                        ? QStringLiteral("1 more file received since this one")
                        : QStringLiteral("%1 more files received since this one")
                              .arg(file_received_later));
            });
        }
        return;
    }
    file_received_later = 0;
    file_received_update_pending = false;
    file_received_box = open_message_box(
        this, QMessageBox::Information, QStringLiteral("File Received"),
        QStringLiteral("File saved:\n\n%1\n\nSize: %2\nLocation: %3")
            .arg(neutralize_for_display(saved_name), transfer::format_megabytes(bytes), folder));
}

bool Quorvane::_send_file_cancel() {
    if (!current_peer_socket || !crypto->has_session_key()) {
        return false;
    }
    try {
        current_peer_socket->send_data(QByteArray(), DataPacketType::FILE_CANCEL);
    } catch (const std::exception&) {
        return false; // the local cancel happens all the same
    }
    return true;
}

void Quorvane::_fail_receiving_file(const QString& error) {
    const bool told_peer = _send_file_cancel();
    _cleanup_file_transfer(QStringLiteral("❌ Error: %1").arg(error));
    set_status(QStringLiteral("Status: ❌ File save failed: %1").arg(error));
    _receive_failure_sent_cancel = told_peer;
}

void Quorvane::cancel_receiving_file(int row) {
    if (!receiving_file_row || *receiving_file_row != row) {
        return;
    }
    _send_file_cancel();
    _cleanup_file_transfer(QStringLiteral("🚫 Cancelled"));
    set_status(QStringLiteral("Status: File transfer cancelled"));
    _receive_failure_sent_cancel = false;
}

void Quorvane::handle_file_cancel() {
    threads::assert_gui_thread();
    diag::line(QStringLiteral("FILE CANCEL: Transfer cancelled by peer"));
    // The sender's answer to the FILE_CANCEL sent when a file could not be saved: when it
    // stops nothing here, the status line keeps the reason the file failed.
    const bool answers_failure = _receive_failure_sent_cancel && !receiving_file_spool &&
                                 sending_file_transfer == nullptr && queued_file_transfers.empty();
    _receive_failure_sent_cancel = false;
    _cleanup_file_transfer(QStringLiteral("🚫 Cancelled"));
    // Every transfer in the map is cancelled, the waiting ones too: none of them starts.
    for (const int row : _send_queue.cancel_all()) {
        if (QTableWidgetItem* item = transfer_table->item(row, STATUS_COLUMN)) {
            item->setText(QStringLiteral("🚫 Cancelled"));
        }
        remove_cancel_button(transfer_table, row);
    }
    if (!answers_failure) {
        set_status(QStringLiteral("Status: File transfer cancelled by peer"));
    }
}
