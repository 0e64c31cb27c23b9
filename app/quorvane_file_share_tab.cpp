#include "app/quorvane.h"
#include "base/diag.h"
#include "transfer/file_protocol.h"
#include "ui/transfer_table.h"
#include "ui/widget_helpers.h"

#include <QDeadlineTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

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
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("file_share_tab"));
    auto* layout = new QVBoxLayout(page);

    auto* download_group = new QGroupBox(QStringLiteral("Download Folder"), page);
    auto* download_layout = new QHBoxLayout(download_group);
    download_path_input = new QLineEdit(download_directory, download_group);
    download_path_input->setReadOnly(true);
    name_widget(download_path_input, QStringLiteral("download_path_input"),
                QStringLiteral("Download Folder"));
    download_layout->addWidget(download_path_input);
    auto* browse_folder = new QPushButton(QStringLiteral("Browse..."), download_group);
    name_widget(browse_folder, QStringLiteral("browse_download_folder_button"),
                QStringLiteral("Browse download folder"));
    connect(browse_folder, &QPushButton::clicked, this, &Quorvane::browse_download_folder);
    download_layout->addWidget(browse_folder);
    layout->addWidget(download_group);

    auto* send_group = new QGroupBox(QStringLiteral("Send File"), page);
    auto* send_layout = new QVBoxLayout(send_group);
    auto* file_row = new QHBoxLayout;
    file_path_input = new QLineEdit(send_group);
    file_path_input->setReadOnly(true);
    file_path_input->setPlaceholderText(QStringLiteral("No file selected"));
    name_widget(file_path_input, QStringLiteral("file_path_input"), QStringLiteral("File to send"));
    file_row->addWidget(file_path_input);
    auto* browse_file = new QPushButton(QStringLiteral("Browse..."), send_group);
    name_widget(browse_file, QStringLiteral("browse_file_button"),
                QStringLiteral("Browse file to send"));
    connect(browse_file, &QPushButton::clicked, this, &Quorvane::browse_file_to_send);
    file_row->addWidget(browse_file);
    send_layout->addLayout(file_row);
    send_file_button = new QPushButton(QStringLiteral("🚀 Send Encrypted"), send_group);
    send_file_button->setObjectName(QStringLiteral("send_file_button"));
    send_file_button->setEnabled(false);
    connect(send_file_button, &QPushButton::clicked, this, &Quorvane::send_encrypted_file);
    send_layout->addWidget(send_file_button);
    layout->addWidget(send_group);

    auto* transfers_group = new QGroupBox(QStringLiteral("Transfers"), page);
    auto* transfers_layout = new QVBoxLayout(transfers_group);
    transfer_table = new QTableWidget(0, 5, transfers_group);
    name_widget(transfer_table, QStringLiteral("transfer_table"), QStringLiteral("Transfers"));
    transfer_table->setHorizontalHeaderLabels({QStringLiteral("File"), QStringLiteral("Size"),
                                               QStringLiteral("Status"), QStringLiteral("Progress"),
                                               QStringLiteral("Actions")});
    transfer_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    transfer_table->setColumnWidth(ACTIONS_COLUMN, 90);
    transfer_table->setStyleSheet(
        QStringLiteral("QTableWidget QTableCornerButton::section { background-color: black; }"));
    transfers_layout->addWidget(transfer_table);
    layout->addWidget(transfers_group);

    layout->addStretch();

    setup_context_menu(download_path_input);
    setup_context_menu(file_path_input);
    return page;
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
    if (crypto->has_session_key()) {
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
    if (!current_peer_socket || !crypto->has_session_key()) {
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

    const bool wait = sending_file_transfer != nullptr;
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

    file_transfer_threads.push_back(
        std::make_unique<FileTransferManager>(selected_file_path, current_peer_socket, *crypto));
    FileTransferManager* transfer = file_transfer_threads.back().get();
    active_file_transfers[row] = transfer;

    connect(
        transfer, &FileTransferManager::progress_updated, this,
        [this, row](int percent) {
            if (auto* b =
                    qobject_cast<QProgressBar*>(transfer_table->cellWidget(row, PROGRESS_COLUMN))) {
                b->setValue(percent);
            }
        },
        Qt::QueuedConnection);
    connect(
        transfer, &FileTransferManager::transfer_complete, this,
        [this, row, name] { on_file_complete(row, name); }, Qt::QueuedConnection);
    connect(
        transfer, &FileTransferManager::transfer_error, this,
        [this, row](const QString& error) { on_file_error(row, error); }, Qt::QueuedConnection);
    connect(
        transfer, &FileTransferManager::transfer_cancelled, this,
        [this, row] { on_file_cancelled(row); }, Qt::QueuedConnection);
    connect(cancel, &QPushButton::clicked, this, [this, row] { cancel_sending_file(row); });

    if (wait) {
        queued_file_transfers.emplace_back(row, transfer);
        return;
    }
    sending_file_transfer = transfer;
    sending_file_row = row;
    transfer->start();
}

void Quorvane::cancel_sending_file(int row) {
    const auto it = std::find_if(queued_file_transfers.begin(), queued_file_transfers.end(),
                                 [row](const auto& q) { return q.first == row; });
    if (it != queued_file_transfers.end()) {
        // It never started, so nothing went to the peer and nothing will.
        it->second->cancel();
        queued_file_transfers.erase(it);
        on_file_cancelled(row);
        return;
    }
    const auto active = active_file_transfers.find(row);
    if (active != active_file_transfers.end()) {
        active->second->cancel();
    }
}

namespace {

void end_sending_row(QTableWidget* table, int row, const QString& status) {
    if (QTableWidgetItem* item = table->item(row, STATUS_COLUMN)) {
        item->setText(status);
    }
    remove_cancel_button(table, row);
}

} // namespace

void Quorvane::on_file_complete(int row, const QString& name) {
    threads::assert_gui_thread();
    end_sending_row(transfer_table, row, QStringLiteral("✅ Sent"));
    const QString announced = transfer::announced_name(name);
    set_status(
        announced == name
            ? QStringLiteral("Status: ✅ File %1 transferred").arg(neutralize_for_display(name))
            : QStringLiteral("Status: ✅ File %1 transferred").arg(sent_as(name, announced)));
    active_file_transfers.erase(row);
    if (row == sending_file_row) {
        _start_next_file_transfer();
    }
}

void Quorvane::on_file_error(int row, const QString& error) {
    threads::assert_gui_thread();
    end_sending_row(transfer_table, row, QStringLiteral("❌ Error"));
    set_status(QStringLiteral("Status: ❌ Transfer failed: %1").arg(error));
    if (row == sending_file_row) {
        _start_next_file_transfer();
    }
}

void Quorvane::on_file_cancelled(int row) {
    threads::assert_gui_thread();
    end_sending_row(transfer_table, row, QStringLiteral("🚫 Cancelled"));
    if (row == sending_file_row) {
        _start_next_file_transfer();
    }
}

void Quorvane::_start_next_file_transfer() {
    sending_file_transfer = nullptr;
    sending_file_row = -1;
    while (!queued_file_transfers.empty()) {
        const auto [row, transfer] = queued_file_transfers.front();
        queued_file_transfers.pop_front();
        if (transfer->cancelled.load()) {
            continue;
        }
        sending_file_transfer = transfer;
        sending_file_row = row;
        if (QTableWidgetItem* item = transfer_table->item(row, STATUS_COLUMN)) {
            item->setText(QStringLiteral("Sending..."));
        }
        transfer->start();
        break;
    }
    _reap_file_transfers();
}

void Quorvane::_reap_file_transfers() {
    const auto referenced = [this](const FileTransferManager* t) {
        if (t == sending_file_transfer) {
            return true;
        }
        for (const auto& [row, queued] : queued_file_transfers) {
            if (queued == t) {
                return true;
            }
        }
        for (const auto& [row, active] : active_file_transfers) {
            if (active == t) {
                return true;
            }
        }
        return false;
    };
    std::erase_if(file_transfer_threads, [&](const std::unique_ptr<FileTransferManager>& t) {
        if (referenced(t.get()) || (t->isRunning() && !t->run_ended.load())) {
            return false;
        }
        t->wait_finished(); // never started, or only its last steps remain
        return true;
    });
}

void Quorvane::_stop_file_transfers() {
    for (const auto& t : file_transfer_threads) {
        t->cancel();
    }
    queued_file_transfers.clear();
    // A running transfer stops before its next chunk and tells the peer; give it that
    // moment while the connection is still open. Blocked sends end when it closes.
    const QDeadlineTimer grace(CLOSE_GRACE_MS);
    for (const auto& t : file_transfer_threads) {
        t->wait(grace);
    }
}
