#pragma once

#include <QString>

class QLineEdit;
class QPushButton;
class QTableWidget;
class QWidget;

// The widgets of the File Share tab. Field names are the window's.
struct FileShareView {
    QWidget* page = nullptr;
    QLineEdit* download_path_input = nullptr;
    QPushButton* browse_download_folder_button = nullptr;
    QLineEdit* file_path_input = nullptr;
    QPushButton* browse_file_button = nullptr;
    QPushButton* send_file_button = nullptr;
    QTableWidget* transfer_table = nullptr;
};

// Builds the tab showing download_directory as the download folder, with an empty transfer
// table (its columns as in ui/transfer_table.h); nothing is connected.
FileShareView build_file_share_view(const QString& download_directory);
