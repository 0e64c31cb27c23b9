/*
 * Lays out three stacked groups, for the download folder, the file to send and the transfers, and
 * hands their widgets back as plain pointers. The widgets sit below the page in Qt's parent tree,
 * so deleting the page deletes them and leaves the pointers dangling. The page itself has no
 * parent and belongs to the caller. Both path fields are read-only to the user, so code has to
 * fill them.
 */
#include "ui/file_share_view.h"

#include "ui/transfer_table.h"
#include "ui/widget_helpers.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

FileShareView build_file_share_view(const QString& download_directory) {
    FileShareView v;
    v.page = new QWidget;
    v.page->setObjectName(QStringLiteral("file_share_tab"));
    auto* layout = new QVBoxLayout(v.page);

    auto* download_group = new QGroupBox(QStringLiteral("Download Folder"), v.page);
    auto* download_layout = new QHBoxLayout(download_group);
    v.download_path_input = new QLineEdit(download_directory, download_group);
    v.download_path_input->setReadOnly(true);
    name_widget(v.download_path_input, QStringLiteral("download_path_input"),
                QStringLiteral("Download Folder"));
    download_layout->addWidget(v.download_path_input);
    v.browse_download_folder_button = new QPushButton(QStringLiteral("Browse..."), download_group);
    name_widget(v.browse_download_folder_button, QStringLiteral("browse_download_folder_button"),
                QStringLiteral("Browse download folder"));
    download_layout->addWidget(v.browse_download_folder_button);
    layout->addWidget(download_group);

    auto* send_group = new QGroupBox(QStringLiteral("Send File"), v.page);
    auto* send_layout = new QVBoxLayout(send_group);
    auto* file_row = new QHBoxLayout;
    v.file_path_input = new QLineEdit(send_group);
    v.file_path_input->setReadOnly(true);
    // The hint is not part of the field's text: text() stays empty until a path is set.
    v.file_path_input->setPlaceholderText(QStringLiteral("No file selected"));
    name_widget(v.file_path_input, QStringLiteral("file_path_input"),
                QStringLiteral("File to send"));
    file_row->addWidget(v.file_path_input);
    v.browse_file_button = new QPushButton(QStringLiteral("Browse..."), send_group);
    name_widget(v.browse_file_button, QStringLiteral("browse_file_button"),
                QStringLiteral("Browse file to send"));
    file_row->addWidget(v.browse_file_button);
    send_layout->addLayout(file_row);
    v.send_file_button = new QPushButton(QStringLiteral("🚀 Send Encrypted"), send_group);
    v.send_file_button->setObjectName(QStringLiteral("send_file_button"));
    // Starts disabled to match the empty path field; code that sets a path has to enable it as
    // well.
    v.send_file_button->setEnabled(false);
    send_layout->addWidget(v.send_file_button);
    layout->addWidget(send_group);

    auto* transfers_group = new QGroupBox(QStringLiteral("Transfers"), v.page);
    auto* transfers_layout = new QVBoxLayout(transfers_group);
    // No rows yet, and five columns numbered 0 to 4. The labels below go in by position, so File
    // is column 0 and Actions is column 4; a new order has to agree with the column constants in
    // ui/transfer_table.h.
    v.transfer_table = new QTableWidget(0, 5, transfers_group);
    name_widget(v.transfer_table, QStringLiteral("transfer_table"), QStringLiteral("Transfers"));
    v.transfer_table->setHorizontalHeaderLabels(
        {QStringLiteral("File"), QStringLiteral("Size"), QStringLiteral("Status"),
         QStringLiteral("Progress"), QStringLiteral("Actions")});
    // Stops the user from editing cells; code can still change their text.
    v.transfer_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    v.transfer_table->setColumnWidth(ACTIONS_COLUMN, 90);
    v.transfer_table->setStyleSheet(
        QStringLiteral("QTableWidget QTableCornerButton::section { background-color: black; }"));
    transfers_layout->addWidget(v.transfer_table);
    layout->addWidget(transfers_group);

    layout->addStretch();
    return v;
}
