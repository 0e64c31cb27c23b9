/*
 * Builds the call page as a horizontal splitter, with the picture, indicators and call buttons on
 * the left and the device choices and peers on the right. Small helpers make the repeated buttons
 * and combo boxes; build_meeting_view arranges them and returns the pointers in a MeetingView. The
 * page has no parent, so the caller owns it, and its child widgets are deleted with it.
 */
#include "ui/meeting_view.h"

#include "ui/widget_helpers.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

namespace {

// A checkable button keeps its state between clicks and starts unchecked. The caption is fixed
// here, so code that wants it to follow the state has to change it.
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
    // The cap keeps the button narrow, so that the combo box beside it gets the rest of the row.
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
    // With this policy the width hint comes from about eight characters and not from the entries,
    // so a long device name cannot widen the pane.
    combo->setMinimumContentsLength(8);
    // Only the horizontal policy changes; the vertical one is read back and kept as the style gave
    // it.
    combo->setSizePolicy(QSizePolicy::Expanding, combo->sizePolicy().verticalPolicy());
    combo->addItems(entries);
    // The entries must be in place first, because a combo box that is not editable can only select
    // a text it holds. With entries "A" and "B", selecting "B" shows "B", while selecting "C"
    // changes nothing and leaves "A", the first one, current. With no entries the box stays blank.
    combo->setCurrentText(selected);
    combo->setToolTip(combo->currentText()); // the whole name where the box cuts it
    // The connection is made after the first selection, which is why the tooltip is set by hand
    // above. The combo is both sender and receiver, so the connection ends with it.
    QObject::connect(combo, &QComboBox::currentTextChanged, combo, &QWidget::setToolTip);
    return combo;
}

} // namespace

MeetingView build_meeting_view(const DeviceChoices& choices) {
    MeetingView v;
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
    v.video_display = new QLabel(QStringLiteral("Waiting for peer video stream..."), left);
    v.video_display->setObjectName(QStringLiteral("video_display"));
    v.video_display->setAccessibleName(QStringLiteral("Peer video"));
    // By default a label guesses whether its text is markup; this makes it show every character
    // literally.
    v.video_display->setTextFormat(Qt::PlainText);
    v.video_display->setAlignment(Qt::AlignCenter);
    v.video_display->setStyleSheet(
        QStringLiteral("background-color: black; border: 1px solid #4CAF50; color: white;"));
    // As the panes cannot collapse, this minimum also limits how far the splitter handle can be
    // dragged to the left.
    v.video_display->setMinimumSize(400, 300);
    left_layout->addWidget(v.video_display, 1); // the picture takes the room, not the labels

    v.video_status_label = new QLabel(left);
    v.video_status_label->setObjectName(QStringLiteral("video_status_label"));
    v.video_status_label->setTextFormat(Qt::PlainText);
    v.video_status_label->setAlignment(Qt::AlignCenter);
    left_layout->addWidget(v.video_status_label);
    v.mic_status_label = new QLabel(left);
    v.mic_status_label->setObjectName(QStringLiteral("mic_status_label"));
    v.mic_status_label->setTextFormat(Qt::PlainText);
    v.mic_status_label->setAlignment(Qt::AlignCenter);
    left_layout->addWidget(v.mic_status_label);

    auto* controls = new QHBoxLayout;
    v.mic_toggle = make_toggle(QStringLiteral("🎤 Mute/Unmute"), QStringLiteral("mic_toggle"), left);
    controls->addWidget(v.mic_toggle);
    v.cam_toggle =
        make_toggle(QStringLiteral("📹 Stop/Start Video"), QStringLiteral("cam_toggle"), left);
    controls->addWidget(v.cam_toggle);
    v.record_button =
        make_toggle(QStringLiteral("⏺️ Record"), QStringLiteral("record_button"), left);
    // Recording starts out unavailable, unlike the two toggles before it; other code has to enable
    // the button.
    v.record_button->setEnabled(false);
    controls->addWidget(v.record_button);
    controls->addStretch();
    left_layout->addLayout(controls);

    // Right pane: device choices with their tests, then the participants.
    auto* right = new QWidget(splitter);
    auto* right_layout = new QVBoxLayout(right);
    auto* devices = new QGroupBox(QStringLiteral("Devices"), right);
    devices->setObjectName(QStringLiteral("devices_group"));
    auto* devices_layout = new QVBoxLayout(devices);

    // Adds one line of label, list and test button to the devices group. Rows appear in the order
    // of the calls: camera, mic, speaker. Capturing the layout pointer by value is enough, as the
    // lambda is used only within this function.
    const auto add_row = [devices_layout](const QString& label, QComboBox* combo,
                                          QPushButton* test) {
        auto* row = new QHBoxLayout;
        row->addWidget(make_label(label, combo));
        row->addWidget(combo);
        row->addWidget(test);
        devices_layout->addLayout(row);
    };
    v.camera_combo = make_device_combo(QStringLiteral("camera_combo"), choices.cameras,
                                       choices.selected_camera, devices);
    v.camera_test_button = make_test_button(QStringLiteral("camera_test_button"),
                                            QStringLiteral("Test camera"), devices);
    add_row(QStringLiteral("Camera:"), v.camera_combo, v.camera_test_button);
    v.mic_combo =
        make_device_combo(QStringLiteral("mic_combo"), choices.mics, choices.selected_mic, devices);
    v.mic_test_button = make_test_button(QStringLiteral("mic_test_button"),
                                         QStringLiteral("Test microphone"), devices);
    add_row(QStringLiteral("Mic:"), v.mic_combo, v.mic_test_button);
    v.speaker_combo = make_device_combo(QStringLiteral("speaker_combo"), choices.speakers,
                                        choices.selected_speaker, devices);
    v.speaker_test_button = make_test_button(QStringLiteral("speaker_test_button"),
                                             QStringLiteral("Test speaker"), devices);
    add_row(QStringLiteral("Speaker:"), v.speaker_combo, v.speaker_test_button);

    v.hardware_status_label = new QLabel(QStringLiteral("Ready"), devices);
    v.hardware_status_label->setObjectName(QStringLiteral("hardware_status_label"));
    v.hardware_status_label->setTextFormat(Qt::PlainText);
    v.hardware_status_label->setAlignment(Qt::AlignCenter);
    devices_layout->addWidget(v.hardware_status_label);

    right_layout->addWidget(devices);

    v.peer_list = new QListWidget(right);
    v.peer_list->setObjectName(QStringLiteral("peer_list"));
    // The list is created before its label because make_label takes the widget that the label
    // belongs to; the layout order still puts the label on top.
    right_layout->addWidget(make_label(QStringLiteral("Peers:"), v.peer_list));
    right_layout->addWidget(v.peer_list);

    // Both panes already have the splitter as parent. Adding them explicitly fixes their order,
    // left before right, whatever order they were created in.
    splitter->addWidget(left);
    splitter->addWidget(right);
    // The numbers act as weights when they do not add up to the real width: a splitter 1500 pixels
    // wide gives the panes about 1050 and 450, as far as their minimum sizes allow.
    splitter->setSizes({700, 300});

    v.page = page;
    return v;
}
