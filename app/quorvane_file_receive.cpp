#include "app/quorvane.h"
#include "base/diag.h"
#include "base/errors.h"
#include "transfer/file_protocol.h"
#include "ui/transfer_table.h"
#include "ui/widget_helpers.h"

#include <QDir>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <chrono>
#include <stdexcept>

namespace {

using errors::text_of;

const QString NO_DATA = QStringLiteral("No file data received");

constexpr auto FILE_RECEIVED_UPDATE_DELAY = std::chrono::milliseconds(200);

QString bad_chunks_text(int count) {
    return count == 1 ? QStringLiteral("1 chunk could not be decrypted")
                      : QStringLiteral("%1 chunks could not be decrypted").arg(count);
}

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
    const QString name = transfer::safe_file_name(start.name);

    // A receive still open ends here: its bytes go, and its row says why.
    if (receiving_file_spool) {
        _cleanup_file_transfer(QStringLiteral("❌ Error: Interrupted by a new file"));
    }
    receiving_file_name = name;
    receiving_file_size = start.size;
    receiving_file_bytes = 0;
    _last_chunk_progress = -1;
    receiving_file_bad_chunks = 0;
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

    try {
        auto spool = std::make_unique<transfer::SpoolFile>(download_directory);
        // Refused before a byte arrives, rather than failing once the disk is full.
        spool->require_room_for(start.size);
        receiving_file_spool = std::move(spool);
    } catch (const std::exception& e) {
        diag::line(QStringLiteral("FILE START: Cannot save %1: %2").arg(name, text_of(e)));
        _fail_receiving_file(text_of(e));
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
        ++receiving_file_bad_chunks; // the file can no longer be whole: refused at FILE_END
        return;
    }
    // Bytes past the announced size are never written: the free space was checked for the
    // announced size only, and a file longer than announced is not the file announced.
    if (plain.size() > receiving_file_size - receiving_file_bytes) {
        const QString error =
            QStringLiteral("Received more than the announced %1 bytes").arg(receiving_file_size);
        diag::line(QStringLiteral("FILE CHUNK: %1").arg(error));
        _fail_receiving_file(error);
        return;
    }
    try {
        receiving_file_spool->append(plain);
    } catch (const std::exception& e) {
        diag::line(QStringLiteral("File chunk error: %1").arg(text_of(e)));
        diag::error(
            QStringLiteral("File chunk error in handle_file_chunk: %1 (after %2 of %3 bytes)")
                .arg(text_of(e), QString::number(receiving_file_bytes),
                     QString::number(receiving_file_size)));
        _fail_receiving_file(text_of(e));
        return;
    }
    receiving_file_bytes += plain.size();
    if (receiving_file_size > 0) {
        const int percent = transfer::whole_percent(receiving_file_bytes, receiving_file_size);
        if (auto* bar = qobject_cast<QProgressBar*>(
                transfer_table->cellWidget(*receiving_file_row, PROGRESS_COLUMN))) {
            bar->setValue(percent); // past 100 the bar keeps its last value
        }
        if (percent % 10 == 0 && percent != _last_chunk_progress) {
            diag::line(QStringLiteral("FILE CHUNK: %1/%2 (%3%)")
                           .arg(QString::number(receiving_file_bytes),
                                QString::number(receiving_file_size), QString::number(percent)));
            _last_chunk_progress = percent;
        }
    }
}

void Quorvane::handle_file_end() {
    threads::assert_gui_thread();
    if (!receiving_file_spool) {
        diag::line(QStringLiteral("FILE END: No active transfer"));
        return;
    }
    // A file that is not whole is not saved: no part of it ever appears under its name.
    QString fault;
    if (receiving_file_bad_chunks > 0) {
        fault = bad_chunks_text(receiving_file_bad_chunks);
    } else if (receiving_file_bytes == 0) {
        fault = NO_DATA;
    } else if (receiving_file_bytes != receiving_file_size) {
        fault = QStringLiteral("Incomplete file: %1 of %2 bytes received")
                    .arg(receiving_file_bytes)
                    .arg(receiving_file_size);
    }
    if (!fault.isEmpty()) {
        diag::line(QStringLiteral("FILE END: %1").arg(fault));
        _cleanup_file_transfer(QStringLiteral("❌ Error: %1").arg(fault));
        set_status(QStringLiteral("Status: ❌ File save failed: %1").arg(fault));
        return;
    }
    try {
        // The file is saved in the folder it was spooled to, even if the user picked another
        // download folder meanwhile.
        const QString folder = receiving_file_spool->folder();
        receiving_file_name = receiving_file_spool->save_as(receiving_file_name);
        diag::line(QStringLiteral("FILE END: Saved to %1")
                       .arg(transfer::path_in(folder, receiving_file_name)));
        const QString saved_name = receiving_file_name;
        const qint64 saved_bytes = receiving_file_bytes;
        _cleanup_file_transfer(QStringLiteral("✅ Received"));
        set_status(
            QStringLiteral("Status: ✅ File %1 received").arg(neutralize_for_display(saved_name)));
        _show_file_received(saved_name, saved_bytes, folder);
    } catch (const std::exception& e) {
        diag::line(QStringLiteral("File end error: %1").arg(text_of(e)));
        diag::error(QStringLiteral("File end error in handle_file_end: %1").arg(text_of(e)));
        _cleanup_file_transfer(QStringLiteral("❌ Error: %1").arg(text_of(e)));
        set_status(QStringLiteral("Status: ❌ File save failed: %1").arg(text_of(e)));
    }
}

void Quorvane::_cleanup_file_transfer(const QString& status) {
    if (receiving_file_row) {
        if (QTableWidgetItem* item = transfer_table->item(*receiving_file_row, STATUS_COLUMN)) {
            item->setText(status);
        }
        remove_cancel_button(transfer_table, *receiving_file_row);
    }
    receiving_file_spool.reset(); // an unsaved spool takes its temporary file with it
    receiving_file_name.clear();
    receiving_file_size = 0;
    receiving_file_bytes = 0;
    receiving_file_row.reset();
    _last_chunk_progress = -1;
    receiving_file_bad_chunks = 0;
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
    for (const auto& [row, transfer] : active_file_transfers) {
        transfer->cancel();
        if (QTableWidgetItem* item = transfer_table->item(row, STATUS_COLUMN)) {
            item->setText(QStringLiteral("🚫 Cancelled"));
        }
        remove_cancel_button(transfer_table, row);
    }
    active_file_transfers.clear();
    // Every waiting transfer was in the map and is cancelled now; none of them starts.
    queued_file_transfers.clear();
    _reap_file_transfers();
    if (!answers_failure) {
        set_status(QStringLiteral("Status: File transfer cancelled by peer"));
    }
}
