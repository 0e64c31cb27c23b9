#include "app/quorvane.h"
#include "base/diag.h"
#include "transfer/file_protocol.h"
#include "ui/file_share_view.h"
#include "ui/transfer_table.h"
#include "ui/widget_helpers.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <chrono>

namespace {

// How long a closing window lets running transfers send their FILE_CANCEL before the
// connection is closed under them.
constexpr int CLOSE_GRACE_MS = 2000;

// A file's name beside the different name it is announced to the peer under.
QString sent_as(const QString& name, const QString& announced) {
    return QStringLiteral("%1 (sent as %2)")
        .arg(neutralize_for_display(name), neutralize_for_display(announced));
}

} // namespace

QWidget* Quorvane::create_file_transfer_tab() {
    const FileShareView view = build_file_share_view(download_directory);
    download_path_input = view.download_path_input;
    file_path_input = view.file_path_input;
    send_file_button = view.send_file_button;
    transfer_table = view.transfer_table;

    connect(view.browse_download_folder_button, &QPushButton::clicked, this,
            &Quorvane::browse_download_folder);
    connect(view.browse_file_button, &QPushButton::clicked, this, &Quorvane::browse_file_to_send);
    connect(send_file_button, &QPushButton::clicked, this, &Quorvane::send_encrypted_file);

    setup_context_menu(download_path_input);
    setup_context_menu(file_path_input);
    return view.page;
}

void Quorvane::browse_file_to_send() {
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Select File"));
    if (path.isEmpty()) {
        return;
    }
    // Refused here, where the user can pick again, rather than when the transfer starts.
    const transfer::SendableFile file = transfer::check_sendable(path);
    if (!file.error.isEmpty()) {
        set_status(QStringLiteral("Status: ❌ Cannot send file: %1").arg(file.error));
        return;
    }
    selected_file_path = path;
    file_path_input->setText(path);
    if (crypto->has_session_key() && _link != Link::down && _link != Link::checking) {
        send_file_button->setEnabled(true);
    }
}

void Quorvane::browse_download_folder() {
    const QString folder = QFileDialog::getExistingDirectory(
        this, QStringLiteral("Select Download Folder"), download_directory);
    if (folder.isEmpty()) {
        return;
    }
    download_directory = folder;
    download_path_input->setText(folder);
    settings.setValue(KEY_DOWNLOAD_DIRECTORY, download_directory);
    settings.sync();
}

void Quorvane::send_encrypted_file() {
    if (!current_peer_socket || !crypto->has_session_key() || _link == Link::down ||
        _link == Link::checking) {
        set_status(QStringLiteral("Status: ❌ Need connection"));
        return;
    }
    if (selected_file_path.isEmpty()) {
        return;
    }
    // The row shows the size, so a file that can no longer be queried gets no row; nor
    // does one that is no longer a regular file (its reading would block or never end).
    const transfer::SendableFile file = transfer::check_sendable(selected_file_path);
    if (!file.error.isEmpty()) {
        set_status(QStringLiteral("Status: ❌ Cannot send file: %1").arg(file.error));
        return;
    }
    const QString name = QFileInfo(selected_file_path).fileName();
    const qint64 size = file.size;

    const bool wait = _send_queue.busy();
    const int row = transfer_table->rowCount();
    QPushButton* cancel =
        append_transfer_row(transfer_table, name, transfer::format_megabytes(size),
                            wait ? QStringLiteral("Queued") : QStringLiteral("Sending..."));
    if (const QString announced = transfer::announced_name(name); announced != name) {
        QTableWidgetItem* item = transfer_table->item(row, FILE_COLUMN);
        item->setText(sent_as(name, announced));
        item->setToolTip(QStringLiteral("The peer cannot read \"|\" in a file name: each one "
                                        "is sent as \"_\"."));
    }
    connect(cancel, &QPushButton::clicked, this, [this, row] { cancel_sending_file(row); });
    _send_queue.add(row, selected_file_path, current_peer_socket, *crypto);
}

void Quorvane::_connect_send_queue() {
    using transfer::SendQueue;
    connect(&_send_queue, &SendQueue::started, this, [this](int row) {
        // A row that waited reads "Queued" until now; one that started at once already
        // reads "Sending...".
        if (QTableWidgetItem* item = transfer_table->item(row, STATUS_COLUMN)) {
            item->setText(QStringLiteral("Sending..."));
        }
    });
    connect(&_send_queue, &SendQueue::progress, this, [this](int row, int percent) {
        if (auto* b =
                qobject_cast<QProgressBar*>(transfer_table->cellWidget(row, PROGRESS_COLUMN))) {
            b->setValue(percent);
        }
    });
    connect(&_send_queue, &SendQueue::sent, this, &Quorvane::on_file_complete);
    connect(&_send_queue, &SendQueue::failed, this, &Quorvane::on_file_error);
    connect(&_send_queue, &SendQueue::cancelled, this, &Quorvane::on_file_cancelled);
}

void Quorvane::cancel_sending_file(int row) {
    // A waiting transfer reports its cancel at once (nothing went to the peer and nothing
    // will); a running one once it has stopped and told the peer.
    _send_queue.cancel(row);
}

namespace {

void end_sending_row(QTableWidget* table, int row, const QString& status) {
    if (QTableWidgetItem* item = table->item(row, STATUS_COLUMN)) {
        item->setText(status);
    }
    remove_cancel_button(table, row);
}

} // namespace

// The three ends of a sending row. The queue starts the next waiting transfer after each.

void Quorvane::on_file_complete(int row, const QString& name) {
    threads::assert_gui_thread();
    end_sending_row(transfer_table, row, QStringLiteral("✅ Sent"));
    const QString announced = transfer::announced_name(name);
    set_status(
        announced == name
            ? QStringLiteral("Status: ✅ File %1 transferred").arg(neutralize_for_display(name))
            : QStringLiteral("Status: ✅ File %1 transferred").arg(sent_as(name, announced)));
}

void Quorvane::on_file_error(int row, const QString& error) {
    threads::assert_gui_thread();
    end_sending_row(transfer_table, row, QStringLiteral("❌ Error"));
    set_status(QStringLiteral("Status: ❌ Transfer failed: %1").arg(error));
}

void Quorvane::on_file_cancelled(int row) {
    threads::assert_gui_thread();
    end_sending_row(transfer_table, row, QStringLiteral("🚫 Cancelled"));
}

void Quorvane::_stop_file_transfers() {
    _send_queue.stop(std::chrono::milliseconds(CLOSE_GRACE_MS));
}
