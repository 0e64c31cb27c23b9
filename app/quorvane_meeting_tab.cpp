/*
 * Builds the meeting page, keeps its status labels in step with the toggles and devices, and
 * starts the media of a call. create_meeting_tab copies the widget pointers out of the view into
 * the window's members, which the other methods here then use, so it has to run first. Device
 * choices go from the combo boxes to hw_manager and settings, then back to the labels. Once
 * start_media_stream has made media_streamer, the labels follow call_camera and call_microphone
 * instead of the current selection, while the toggles act on the streamer directly.
 */
#include "app/quorvane.h"
#include "base/diag.h"
#include "ui/meeting_view.h"
#include "ui/widget_helpers.h"

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

namespace {

using media::NO_CAMERA;
using media::NO_MICROPHONE;
// A missing device is neither the green of a working one nor the warning of a toggle.
const QString NEUTRAL_STYLE = QStringLiteral("color: #888; font-weight: bold;");

// Before a call the selection tells; during one, what the call found at its start.
Quorvane::DeviceUse camera_use(const Quorvane& w) {
    // With a streamer present, choosing another camera changes the selection but not this answer:
    // a call that began without a camera keeps reporting none_selected.
    if (w.media_streamer) {
        return w.call_camera;
    }
    return w.hw_manager->selected_camera == NO_CAMERA ? Quorvane::DeviceUse::none_selected
                                                      : Quorvane::DeviceUse::in_use;
}

// Unlike the camera's answer, this one can change in mid-call: the microphone_failed handler in
// start_media_stream turns call_microphone to failed.
Quorvane::DeviceUse microphone_use(const Quorvane& w) {
    if (w.media_streamer) {
        return w.call_microphone;
    }
    return w.hw_manager->selected_mic == NO_MICROPHONE ? Quorvane::DeviceUse::none_selected
                                                       : Quorvane::DeviceUse::in_use;
}

} // namespace

QWidget* Quorvane::create_meeting_tab() {
    const MeetingView view = build_meeting_view(
        {hw_manager->cameras, hw_manager->mics, hw_manager->speakers, hw_manager->selected_camera,
         hw_manager->selected_mic, hw_manager->selected_speaker});
    // The members must be set before the connections and the update calls below, which all go
    // through them.
    video_display = view.video_display;
    video_status_label = view.video_status_label;
    mic_status_label = view.mic_status_label;
    mic_toggle = view.mic_toggle;
    cam_toggle = view.cam_toggle;
    record_button = view.record_button;
    camera_combo = view.camera_combo;
    mic_combo = view.mic_combo;
    speaker_combo = view.speaker_combo;
    camera_test_button = view.camera_test_button;
    mic_test_button = view.mic_test_button;
    speaker_test_button = view.speaker_test_button;
    hardware_status_label = view.hardware_status_label;
    peer_list = view.peer_list;

    // clicked hands the button's new checked state to the slot. It is not emitted by setChecked,
    // so code that changes a toggle itself must also call the matching update method.
    connect(mic_toggle, &QPushButton::clicked, this, &Quorvane::update_mic_indicator);
    connect(cam_toggle, &QPushButton::clicked, this, &Quorvane::update_video_indicator);
    connect(record_button, &QPushButton::clicked, this, &Quorvane::toggle_recording);
    // Each list got its selection before its change signal is wired, so building the tab
    // selects nothing and stores nothing.
    connect(camera_combo, &QComboBox::currentIndexChanged, this,
            &Quorvane::update_camera_selection);
    connect(mic_combo, &QComboBox::currentIndexChanged, this, &Quorvane::update_mic_selection);
    connect(speaker_combo, &QComboBox::currentIndexChanged, this,
            &Quorvane::update_speaker_selection);
    connect(camera_test_button, &QPushButton::clicked, this, &Quorvane::test_camera);
    connect(mic_test_button, &QPushButton::clicked, this, &Quorvane::test_microphone);
    connect(speaker_test_button, &QPushButton::clicked, this, &Quorvane::test_speaker);

    initialize_hardware();
    update_peer_list_display();
    // With no call running, false gives ACTIVE and LIVE where a device is selected, and NONE and
    // NO CAMERA where not.
    update_mic_indicator(false);
    update_video_indicator(false);
    return view.page;
}

// checked means muted. The label puts the device's state before the toggle's: with no microphone
// selected, a pressed toggle still reads NONE, not MUTED.
void Quorvane::update_mic_indicator(bool checked) {
    // Done before the switch, whose early returns would otherwise leave the streamer out of step
    // with the toggle when the device is missing or failed.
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
        // The toggle stops the video, so its sense is the reverse of the flag: checked true gives
        // video_enabled false.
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

// Rebuilds both rows from the current nicknames, so it can be called again after either changes
// without leaving old entries behind.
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

// The index is ignored because the device is selected and stored by its name. The label comes
// last, as outside a call it is worked out from hw_manager's selection, and it takes the toggle's
// present state so that a stopped video stays stopped.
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

// The speaker has no toggle or status label of its own, so only the shared hardware line is
// refreshed.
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
    // The test runs in this same call, before the event loop can paint again, so the busy text has
    // to be drawn at once.
    button->repaint();
    const auto [ok, message] = test();
    button->setEnabled(true);
    button->setText(QStringLiteral("Test"));
    // Both values go in through one arg call, which replaces them in a single pass: a "%1" inside
    // the message is shown as it stands and not filled in.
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

// Can be called repeatedly: the streamer and the playback are each created only if absent, so a
// second call leaves running ones alone and just sets the button and status again.
void Quorvane::start_media_stream() {
    // The streamer is built from both the socket and the crypto, so nothing starts until there is
    // a peer and an agreed session key.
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
        // The selection is checked first, so having chosen no microphone is shown as NONE and not
        // as a failure.
        call_microphone = hw_manager->selected_mic == NO_MICROPHONE ? DeviceUse::none_selected
                          : media_streamer->audio_device_idx        ? DeviceUse::in_use
                                                                    : DeviceUse::failed;
        // Connected before start, so that an early failure is not missed. With the window as
        // context, a signal emitted on another thread is queued to the window's own, where labels
        // may be touched.
        connect(media_streamer.get(), &MediaStreamer::microphone_failed, this, [this] {
            threads::assert_gui_thread();
            call_microphone = DeviceUse::failed;
            update_mic_indicator(mic_toggle->isChecked());
        });
        // These need call_camera and call_microphone set above, since media_streamer now exists
        // and the labels read them.
        update_video_indicator(cam_toggle->isChecked());
        update_mic_indicator(mic_toggle->isChecked());
        media_streamer->start();
    }
    if (!audio_playback) {
        diag::line(QStringLiteral("=== Starting AudioPlayback ==="));
        audio_playback = std::make_unique<AudioPlayback>(*hw_manager);
        // No pause for it here: the window's thread never waits on a device, and nothing
        // needs the playback running before the status line says the call is on.
        audio_playback->start();
    }
    record_button->setEnabled(true);
    set_status(QStringLiteral("Status: Media streaming active"));
}
