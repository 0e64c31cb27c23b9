#include "app/quorvane.h"
#include "base/diag.h"
#include "ui/widget_helpers.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSplitter>
#include <QThread>
#include <QVBoxLayout>

namespace {

QPushButton* make_toggle(const QString& text, const QString& name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setCheckable(true);
    return button;
}

QPushButton* make_test_button(const QString& name, const QString& accessible, QWidget* parent) {
    auto* button = new QPushButton(QStringLiteral("Test"), parent);
    button->setObjectName(name);
    // Three buttons read "Test": the accessible name tells them apart.
    button->setAccessibleName(accessible);
    button->setMaximumWidth(60);
    return button;
}

QComboBox* make_device_combo(const QString& name, const QStringList& entries,
                             const QString& selected, QWidget* parent) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(name);
    // Device names can be long ("HDA Intel PCH: ALC3246 Analog (hw:0,0)"): sized to the
    // longest, the lists would squeeze the picture below its minimum in a small window. They
    // take the room the row has instead, and the open list still shows every name whole.
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setMinimumContentsLength(8);
    combo->setSizePolicy(QSizePolicy::Expanding, combo->sizePolicy().verticalPolicy());
    combo->addItems(entries);
    combo->setCurrentText(selected);
    combo->setToolTip(combo->currentText()); // the whole name where the box cuts it
    QObject::connect(combo, &QComboBox::currentTextChanged, combo, &QWidget::setToolTip);
    return combo;
}

using media::NO_CAMERA;
using media::NO_MICROPHONE;
// A missing device is neither the green of a working one nor the warning of a toggle.
const QString NEUTRAL_STYLE = QStringLiteral("color: #888; font-weight: bold;");

// Before a call the selection tells; during one, what the call found at its start.
Quorvane::DeviceUse camera_use(const Quorvane& w) {
    if (w.media_streamer) {
        return w.call_camera;
    }
    return w.hw_manager->selected_camera == NO_CAMERA ? Quorvane::DeviceUse::none_selected
                                                      : Quorvane::DeviceUse::in_use;
}

Quorvane::DeviceUse microphone_use(const Quorvane& w) {
    if (w.media_streamer) {
        return w.call_microphone;
    }
    return w.hw_manager->selected_mic == NO_MICROPHONE ? Quorvane::DeviceUse::none_selected
                                                       : Quorvane::DeviceUse::in_use;
}

} // namespace

QWidget* Quorvane::create_meeting_tab() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("meeting_tab"));
    auto* layout = new QVBoxLayout(page);
    auto* splitter = new QSplitter(Qt::Horizontal, page);
    splitter->setObjectName(QStringLiteral("meeting_splitter"));
    // A pane dragged to nothing would crush the widgets in it over each other.
    splitter->setChildrenCollapsible(false);
    layout->addWidget(splitter);

    // Left pane: the peer's picture, the local indicators and the call buttons.
    auto* left = new QWidget(splitter);
    auto* left_layout = new QVBoxLayout(left);
    video_display = new QLabel(QStringLiteral("Waiting for peer video stream..."), left);
    video_display->setObjectName(QStringLiteral("video_display"));
    video_display->setAccessibleName(QStringLiteral("Peer video"));
    video_display->setTextFormat(Qt::PlainText);
    video_display->setAlignment(Qt::AlignCenter);
    video_display->setStyleSheet(
        QStringLiteral("background-color: black; border: 1px solid #4CAF50; color: white;"));
    video_display->setMinimumSize(400, 300);
    left_layout->addWidget(video_display, 1); // the picture takes the room, not the labels

    video_status_label = new QLabel(left);
    video_status_label->setObjectName(QStringLiteral("video_status_label"));
    video_status_label->setTextFormat(Qt::PlainText);
    video_status_label->setAlignment(Qt::AlignCenter);
    left_layout->addWidget(video_status_label);
    mic_status_label = new QLabel(left);
    mic_status_label->setObjectName(QStringLiteral("mic_status_label"));
    mic_status_label->setTextFormat(Qt::PlainText);
    mic_status_label->setAlignment(Qt::AlignCenter);
    left_layout->addWidget(mic_status_label);

    auto* controls = new QHBoxLayout;
    mic_toggle = make_toggle(QStringLiteral("🎤 Mute/Unmute"), QStringLiteral("mic_toggle"), left);
    connect(mic_toggle, &QPushButton::clicked, this, &Quorvane::update_mic_indicator);
    controls->addWidget(mic_toggle);
    cam_toggle =
        make_toggle(QStringLiteral("📹 Stop/Start Video"), QStringLiteral("cam_toggle"), left);
    connect(cam_toggle, &QPushButton::clicked, this, &Quorvane::update_video_indicator);
    controls->addWidget(cam_toggle);
    record_button =
        make_toggle(QStringLiteral("⏺️ Record"), QStringLiteral("record_button"), left);
    record_button->setEnabled(false);
    connect(record_button, &QPushButton::clicked, this, &Quorvane::toggle_recording);
    controls->addWidget(record_button);
    controls->addStretch();
    left_layout->addLayout(controls);

    // Right pane: device choices with their tests, then the participants.
    auto* right = new QWidget(splitter);
    auto* right_layout = new QVBoxLayout(right);
    auto* devices = new QGroupBox(QStringLiteral("Devices"), right);
    devices->setObjectName(QStringLiteral("devices_group"));
    auto* devices_layout = new QVBoxLayout(devices);

    const auto add_row = [devices, devices_layout](const QString& label, QComboBox* combo,
                                                   QPushButton* test) {
        auto* row = new QHBoxLayout;
        row->addWidget(make_label(label, combo));
        row->addWidget(combo);
        row->addWidget(test);
        devices_layout->addLayout(row);
        (void)devices;
    };
    // Each list gets its selection before its change signal is wired, so building the tab
    // selects nothing and stores nothing.
    camera_combo = make_device_combo(QStringLiteral("camera_combo"), hw_manager->cameras,
                                     hw_manager->selected_camera, devices);
    camera_test_button = make_test_button(QStringLiteral("camera_test_button"),
                                          QStringLiteral("Test camera"), devices);
    add_row(QStringLiteral("Camera:"), camera_combo, camera_test_button);
    mic_combo = make_device_combo(QStringLiteral("mic_combo"), hw_manager->mics,
                                  hw_manager->selected_mic, devices);
    mic_test_button = make_test_button(QStringLiteral("mic_test_button"),
                                       QStringLiteral("Test microphone"), devices);
    add_row(QStringLiteral("Mic:"), mic_combo, mic_test_button);
    speaker_combo = make_device_combo(QStringLiteral("speaker_combo"), hw_manager->speakers,
                                      hw_manager->selected_speaker, devices);
    speaker_test_button = make_test_button(QStringLiteral("speaker_test_button"),
                                           QStringLiteral("Test speaker"), devices);
    add_row(QStringLiteral("Speaker:"), speaker_combo, speaker_test_button);

    hardware_status_label = new QLabel(QStringLiteral("Ready"), devices);
    hardware_status_label->setObjectName(QStringLiteral("hardware_status_label"));
    hardware_status_label->setTextFormat(Qt::PlainText);
    hardware_status_label->setAlignment(Qt::AlignCenter);
    devices_layout->addWidget(hardware_status_label);

    connect(camera_combo, &QComboBox::currentIndexChanged, this,
            &Quorvane::update_camera_selection);
    connect(mic_combo, &QComboBox::currentIndexChanged, this, &Quorvane::update_mic_selection);
    connect(speaker_combo, &QComboBox::currentIndexChanged, this,
            &Quorvane::update_speaker_selection);
    connect(camera_test_button, &QPushButton::clicked, this, &Quorvane::test_camera);
    connect(mic_test_button, &QPushButton::clicked, this, &Quorvane::test_microphone);
    connect(speaker_test_button, &QPushButton::clicked, this, &Quorvane::test_speaker);

    right_layout->addWidget(devices);
    initialize_hardware();

    peer_list = new QListWidget(right);
    peer_list->setObjectName(QStringLiteral("peer_list"));
    right_layout->addWidget(make_label(QStringLiteral("Peers:"), peer_list));
    right_layout->addWidget(peer_list);
    update_peer_list_display();

    splitter->addWidget(left);
    splitter->addWidget(right);
    splitter->setSizes({700, 300});

    update_mic_indicator(false);
    update_video_indicator(false);
    return page;
}

void Quorvane::update_mic_indicator(bool checked) {
    if (media_streamer) {
        media_streamer->is_muted = checked;
    }
    switch (microphone_use(*this)) {
    case DeviceUse::none_selected:
        mic_status_label->setText(QStringLiteral("Microphone: NONE"));
        mic_status_label->setStyleSheet(NEUTRAL_STYLE);
        return;
    case DeviceUse::failed:
        mic_status_label->setText(QStringLiteral("Microphone: UNAVAILABLE"));
        mic_status_label->setStyleSheet(NEUTRAL_STYLE);
        return;
    case DeviceUse::in_use:
        break;
    }
    if (checked) {
        mic_status_label->setText(QStringLiteral("Microphone: MUTED 🔇"));
        mic_status_label->setStyleSheet(QStringLiteral("color: red; font-weight: bold;"));
    } else {
        mic_status_label->setText(QStringLiteral("Microphone: ACTIVE 🎙️"));
        mic_status_label->setStyleSheet(QStringLiteral("color: #4CAF50; font-weight: bold;"));
    }
}

void Quorvane::update_video_indicator(bool checked) {
    if (media_streamer) {
        media_streamer->video_enabled = !checked;
    }
    switch (camera_use(*this)) {
    case DeviceUse::none_selected:
        video_status_label->setText(QStringLiteral("Video: NO CAMERA"));
        video_status_label->setStyleSheet(NEUTRAL_STYLE);
        return;
    case DeviceUse::failed:
        video_status_label->setText(QStringLiteral("Video: CAMERA UNAVAILABLE"));
        video_status_label->setStyleSheet(NEUTRAL_STYLE);
        return;
    case DeviceUse::in_use:
        break;
    }
    if (checked) {
        video_status_label->setText(QStringLiteral("Video: STOPPED 🚫"));
        video_status_label->setStyleSheet(QStringLiteral("color: orange; font-weight: bold;"));
    } else {
        video_status_label->setText(QStringLiteral("Video: LIVE 📹"));
        video_status_label->setStyleSheet(QStringLiteral("color: #4CAF50; font-weight: bold;"));
    }
}

void Quorvane::update_peer_list_display() {
    peer_list->clear();
    peer_list->addItem(QStringLiteral("Local: %1").arg(neutralize_for_display(local_nickname)));
    peer_list->addItem(QStringLiteral("Peer: %1").arg(neutralize_for_display(peer_nickname)));
}

void Quorvane::initialize_hardware() {
    hw_manager->initialize_devices();
    hardware_status_label->setText(QStringLiteral("✅ Devices Ready"));
    hardware_status_label->setStyleSheet(QStringLiteral("color: green; font-weight: bold;"));
}

void Quorvane::update_camera_selection(int) {
    const QString name = camera_combo->currentText();
    hw_manager->select_camera(name);
    settings.setValue(KEY_SELECTED_CAMERA, name);
    initialize_hardware();
    update_video_indicator(cam_toggle->isChecked());
}

void Quorvane::update_mic_selection(int) {
    const QString name = mic_combo->currentText();
    hw_manager->select_mic(name);
    settings.setValue(KEY_SELECTED_MIC, name);
    initialize_hardware();
    update_mic_indicator(mic_toggle->isChecked());
}

void Quorvane::update_speaker_selection(int) {
    const QString name = speaker_combo->currentText();
    hw_manager->select_speaker(name);
    settings.setValue(KEY_SELECTED_SPEAKER, name);
    initialize_hardware();
}

namespace {

// Runs one device test with its button showing that it is busy, then reports the answer.
template <typename Test>
void run_device_test(QWidget* window, QPushButton* button, const QString& title, Test test) {
    button->setEnabled(false);
    button->setText(QStringLiteral("Testing..."));
    button->repaint();
    const auto [ok, message] = test();
    button->setEnabled(true);
    button->setText(QStringLiteral("Test"));
    show_message_box(
        window, QMessageBox::Information, title,
        QStringLiteral("%1 %2").arg(ok ? QStringLiteral("✅") : QStringLiteral("❌"), message));
}

} // namespace

void Quorvane::test_camera() {
    run_device_test(this, camera_test_button, QStringLiteral("Camera Test"),
                    [this] { return hw_manager->test_camera(); });
}

void Quorvane::test_microphone() {
    run_device_test(this, mic_test_button, QStringLiteral("Microphone Test"),
                    [this] { return hw_manager->test_microphone(); });
}

void Quorvane::test_speaker() {
    run_device_test(this, speaker_test_button, QStringLiteral("Speaker Test"),
                    [this] { return hw_manager->test_speaker(); });
}

void Quorvane::start_media_stream() {
    if (!current_peer_socket || !crypto->has_session_key()) {
        return;
    }
    if (!media_streamer) {
        diag::line(QStringLiteral("=== Starting MediaStreamer ==="));
        media_streamer = std::make_unique<MediaStreamer>(current_peer_socket, *crypto, *hw_manager);
        // The call starts as the toggles show: a user who muted first stays muted.
        media_streamer->is_muted = mic_toggle->isChecked();
        media_streamer->video_enabled = !cam_toggle->isChecked();
        // Read before the thread runs, which alone uses the camera from then on.
        call_camera = hw_manager->selected_camera == NO_CAMERA ? DeviceUse::none_selected
                      : media_streamer->camera_cap && media_streamer->camera_cap->is_opened()
                          ? DeviceUse::in_use
                          : DeviceUse::failed;
        call_microphone = hw_manager->selected_mic == NO_MICROPHONE ? DeviceUse::none_selected
                          : media_streamer->audio_device_idx        ? DeviceUse::in_use
                                                                    : DeviceUse::failed;
        connect(media_streamer.get(), &MediaStreamer::microphone_failed, this, [this] {
            threads::assert_gui_thread();
            call_microphone = DeviceUse::failed;
            update_mic_indicator(mic_toggle->isChecked());
        });
        update_video_indicator(cam_toggle->isChecked());
        update_mic_indicator(mic_toggle->isChecked());
        media_streamer->start();
    }
    if (!audio_playback) {
        diag::line(QStringLiteral("=== Starting AudioPlayback ==="));
        audio_playback = std::make_unique<AudioPlayback>(*hw_manager);
        audio_playback->start();
        QThread::msleep(200);
    }
    record_button->setEnabled(true);
    set_status(QStringLiteral("Status: Media streaming active"));
}
