#pragma once

#include <QString>
#include <QStringList>

class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;
class QWidget;

// The devices the lists offer, and the one each shows selected.
struct DeviceChoices {
    QStringList cameras;
    QStringList mics;
    QStringList speakers;
    QString selected_camera;
    QString selected_mic;
    QString selected_speaker;
};

// The widgets of the Meeting Room tab. Field names are the window's.
struct MeetingView {
    QWidget* page = nullptr;
    QLabel* video_display = nullptr;
    QLabel* video_status_label = nullptr;
    QLabel* mic_status_label = nullptr;
    QPushButton* mic_toggle = nullptr;
    QPushButton* cam_toggle = nullptr;
    QPushButton* record_button = nullptr;
    QComboBox* camera_combo = nullptr;
    QComboBox* mic_combo = nullptr;
    QComboBox* speaker_combo = nullptr;
    QPushButton* camera_test_button = nullptr;
    QPushButton* mic_test_button = nullptr;
    QPushButton* speaker_test_button = nullptr;
    QLabel* hardware_status_label = nullptr;
    QListWidget* peer_list = nullptr;
};

// Builds the tab with each device list filled and showing its selection; the indicators and
// the peer list are left empty for the window to fill. Only the lists' tooltips, which follow
// the selected name, are connected.
MeetingView build_meeting_view(const DeviceChoices& devices);
