// The window's layout by geometry: on every tab, at the smallest size and at the first-run
// size, in both themes, no visible widget overlaps a sibling or sticks out of its parent.
// The tabs' views built alone hand back named widgets of their own page.

#include "support/window_support.h"
#include "ui/chat_view.h"
#include "ui/file_share_view.h"
#include "ui/meeting_view.h"
#include "ui/rendezvous_view.h"

#include <QAbstractScrollArea>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>

using namespace testing_support;

namespace {

// Names a widget for a failure message: its object name, else a group box's title or its text in
// quotes, else nothing but class and geometry. A button without an object name reads like:
// QPushButton "Send" (10,20 80x24). The position is relative to the parent, the same coordinates
// collect_faults compares.
QString describe(const QWidget* w) {
    QString name = w->objectName();
    if (name.isEmpty()) {
        if (const auto* box = qobject_cast<const QGroupBox*>(w)) {
            // A group box has no "text" property, so its title is read through the cast; labels,
            // buttons and line edits all answer to the property lookup below, and other classes
            // give an invalid variant.
            name = QStringLiteral("\"%1\"").arg(box->title());
        } else if (const QVariant text = w->property("text");
                   text.isValid() && !text.toString().isEmpty()) {
            name = QStringLiteral("\"%1\"").arg(text.toString());
        }
    }
    const QRect r = w->geometry();
    return QStringLiteral("%1 %2 (%3,%4 %5x%6)")
        .arg(QString::fromLatin1(w->metaObject()->className()), name)
        .arg(r.x())
        .arg(r.y())
        .arg(r.width())
        .arg(r.height());
}

// A group box's title is drawn in the box itself: nothing inside may cover it.
QRect title_area(const QGroupBox* box) {
    // The option is filled by hand because QGroupBox keeps its own initStyleOption protected. The
    // text has to be set, since the style measures the label from it. The resulting rectangle is
    // in the box's coordinates, so it compares directly with the geometry of the box's children.
    QStyleOptionGroupBox option;
    option.initFrom(box);
    option.text = box->title();
    option.subControls = QStyle::SC_GroupBoxLabel;
    option.lineWidth = 1;
    option.textAlignment = box->alignment();
    return box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel,
                                        box);
}

// Every overlap and overhang under `parent`, as readable lines. Children of a scroll area's
// viewport may be scrolled out of it; hidden pages (of tabs and stacks) are not visible.
void collect_faults(const QWidget* parent, QStringList& faults) {
    QList<const QWidget*> shown;
    for (const QObject* o : parent->children()) {
        const auto* child = qobject_cast<const QWidget*>(o);
        // A child that is a window of its own has a position on the screen, not in the parent, so
        // it is left out. isVisible() also needs every ancestor shown, which is why one call sees
        // only the current tab.
        if (child && !child->isWindow() && child->isVisible()) {
            shown << child;
        }
    }
    // The top window has no parent widget; the cast of null gives null and `scrolled` stays false.
    // For a viewport only the overhang check is waived: its children must still not overlap each
    // other.
    const auto* scroll = qobject_cast<const QAbstractScrollArea*>(parent->parentWidget());
    const bool scrolled = scroll && scroll->viewport() == parent;
    const auto* box = qobject_cast<const QGroupBox*>(parent);
    // Without a title the rectangle stays null, and a null QRect intersects nothing, so the title
    // check below needs no condition of its own.
    const QRect title = box && !box->title().isEmpty() ? title_area(box) : QRect();
    for (int i = 0; i < shown.size(); ++i) {
        const QRect r = shown[i]->geometry();
        // Touching the edge is allowed: in a parent 800 wide, a child at x 700 may be 100 wide,
        // while 101 is reported.
        if (!scrolled && !parent->rect().contains(r)) {
            faults
                << QStringLiteral("%1 sticks out of %2").arg(describe(shown[i]), describe(parent));
        }
        if (title.intersects(r)) {
            faults << QStringLiteral("%1 covers the title of %2")
                          .arg(describe(shown[i]), describe(parent));
        }
        // Starting at i + 1 reports each pair once. Neighbours that only touch do not intersect:
        // 10 wide at x 0 and 10 wide at x 10 is fine.
        for (int j = i + 1; j < shown.size(); ++j) {
            if (r.intersects(shown[j]->geometry())) {
                faults << QStringLiteral("%1 overlaps %2 in %3")
                              .arg(describe(shown[i]), describe(shown[j]), describe(parent));
            }
        }
        // Comparing siblings level by level is enough outside scroll areas: if children stay
        // inside their parents and the parents do not overlap, widgets of different parents cannot
        // overlap either.
        collect_faults(shown[i], faults);
    }
}

// Cameras and sound devices named as the ALSA layer names them.
media::MediaDevices long_named_devices() {
    FakeCameraBackend::Options cameras;
    cameras.openable = {0, 1, 2};
    return {std::make_shared<FakeCameraBackend>(cameras),
            std::make_shared<ScriptedAudioBackend>(std::vector<media::AudioDeviceInfo>{
                {"HDA Intel PCH: ALC3246 Analog (hw:0,0)", 2, 2},
                {"USB PnP Sound Device: Audio (hw:1,0)", 1, 0}})};
}

// A tab's page as its builder makes it, away from any window, with every widget the
// builder hands back.
struct BuiltView {
    // Owns the whole page; the pointers in `widgets` are its descendants and dangle once it is
    // destroyed.
    std::unique_ptr<QWidget> page;
    QList<QWidget*> widgets;
};

// Any name not matched here ends in the file share view. The lists must be complete:
// views_name_their_widgets fails on an input field of the page that is missing from them.
BuiltView build_view(const QString& name) {
    if (name == QLatin1String("rendezvous")) {
        const RendezvousView v =
            build_rendezvous_view(QStringLiteral("Alice"), QStringLiteral("key"));
        return {std::unique_ptr<QWidget>(v.page),
                {v.my_onion_address_display, v.copy_address_button, v.nickname_input,
                 v.onion_address_input, v.port_input, v.connect_button, v.pub_key_display,
                 v.copy_public_key_button, v.peer_pub_key_input, v.key_exchange_button,
                 v.local_fp_display, v.peer_fp_display, v.verify_button}};
    }
    if (name == QLatin1String("meeting")) {
        const MeetingView v = build_meeting_view(
            {{"Cam A", "Cam B"}, {"Mic"}, {"Speaker"}, "Cam B", "Mic", "Speaker"});
        return {std::unique_ptr<QWidget>(v.page),
                {v.video_display, v.video_status_label, v.mic_status_label, v.mic_toggle,
                 v.cam_toggle, v.record_button, v.camera_combo, v.mic_combo, v.speaker_combo,
                 v.camera_test_button, v.mic_test_button, v.speaker_test_button,
                 v.hardware_status_label, v.peer_list}};
    }
    if (name == QLatin1String("chat")) {
        const ChatView v = build_chat_view(100);
        return {std::unique_ptr<QWidget>(v.page),
                {v.chat_history, v.pending_chat_list, v.chat_input, v.send_button}};
    }
    const FileShareView v = build_file_share_view(QStringLiteral("/downloads"));
    return {std::unique_ptr<QWidget>(v.page),
            {v.download_path_input, v.browse_download_folder_button, v.file_path_input,
             v.browse_file_button, v.send_file_button, v.transfer_table}};
}

} // namespace

class TestLayout : public QObject {
    Q_OBJECT

private slots:
    // QTest runs this before each data row, so no window starts from settings an earlier row left
    // behind.
    void init() { clear_settings(); }

    void nothing_overlaps_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("tab");
        QTest::addColumn<bool>("devices");
        // Used only in the row names; the window gets the index, so the order here has to follow
        // the order of the tabs.
        const char* const tab_names[] = {"rendezvous", "meeting", "chat", "files"};
        // 2 sizes, 2 themes, 4 tabs and 2 device sets make 32 rows, each with a window of its own.
        for (const QSize size : {QSize(800, 600), QSize(1000, 700)}) {
            for (const bool dark : {false, true}) {
                for (int tab = 0; tab < 4; ++tab) {
                    for (const bool devices : {false, true}) {
                        QTest::addRow("%dx%d %s %s%s", size.width(), size.height(),
                                      dark ? "dark" : "light", tab_names[tab],
                                      devices ? ", long device names" : "")
                            << size << dark << tab << devices;
                    }
                }
            }
        }
    }
    void nothing_overlaps() {
        QFETCH(QSize, size);
        QFETCH(bool, dark);
        QFETCH(int, tab);
        QFETCH(bool, devices);
        Quorvane w(offline_endpoints(), devices ? long_named_devices() : no_devices());
        w.toggle_dark_mode(dark);
        w.tabs->setCurrentIndex(tab);
        w.resize(size);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Lets pending layout work finish; geometry read earlier could still be that of the old
        // size.
        QApplication::processEvents();
        // The window may refuse to go below its minimum: with a minimum of 820x580, asking for
        // 800x600 must give 820x600. Any other size would mean the wrong layout is being checked.
        QCOMPARE(w.size(), size.expandedTo(w.minimumSize()));
        QStringList faults;
        collect_faults(&w, faults);
        // All faults are collected before failing, so one run lists every one of them.
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
    }

    // Built alone, a view hands back widgets of its own page, each with its object name, and
    // every field a user types in or reads has a name for screen readers.
    void views_name_their_widgets_data() {
        QTest::addColumn<QString>("view");
        for (const char* view : {"rendezvous", "meeting", "chat", "file share"}) {
            QTest::newRow(view) << QString::fromLatin1(view);
        }
    }
    void views_name_their_widgets() {
        QFETCH(QString, view);
        const BuiltView built = build_view(view);
        // The page must come without a parent, as the unique_ptr is to be its only owner.
        QVERIFY(built.page->parentWidget() == nullptr);
        QVERIFY(!built.page->objectName().isEmpty());
        for (QWidget* widget : built.widgets) {
            QVERIFY(widget);
            QVERIFY2(built.page->isAncestorOf(widget), qPrintable(widget->objectName()));
            QVERIFY2(!widget->objectName().isEmpty(), qPrintable(describe(widget)));
        }
        // The reverse check: searches the page for input fields, so one the builder forgot to hand
        // back is found too.
        for (QWidget* field : built.page->findChildren<QWidget*>()) {
            const bool input =
                qobject_cast<QLineEdit*>(field) || qobject_cast<QTextEdit*>(field) ||
                qobject_cast<QComboBox*>(field) ||
                (qobject_cast<QAbstractItemView*>(field) && !qobject_cast<QHeaderView*>(field));
            // The page has no parent and is therefore its own window. The list in a combo box's
            // popup belongs to another window and is skipped here, as table headers are above.
            if (input && field->window() == built.page.get()) {
                QVERIFY2(built.widgets.contains(field), qPrintable(describe(field)));
                QVERIFY2(!field->accessibleName().isEmpty(), qPrintable(describe(field)));
            }
        }
    }

    // The rendezvous page scrolls in a short window, but not at the first-run size.
    void rendezvous_tab_fits_the_first_run_window_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void rendezvous_tab_fits_the_first_run_window() {
        QFETCH(bool, dark);
        Quorvane w(offline_endpoints(), no_devices());
        w.toggle_dark_mode(dark);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // No resize came before, so this is the size the window chooses itself when no settings
        // are stored.
        QCOMPARE(w.size(), QSize(1000, 700));
        auto* page = qobject_cast<QAbstractScrollArea*>(w.tabs->currentWidget());
        QVERIFY(page);
        QVERIFY(!page->verticalScrollBar()->isVisible());
        // The counterpart: the bar must appear once the window shrinks, which shows that its
        // absence above came from the room available and not from a bar that is switched off.
        w.resize(w.minimumSize());
        QApplication::processEvents();
        QVERIFY(page->verticalScrollBar()->isVisible());
    }
};

QUORVANE_TEST_MAIN(TestLayout, QApplication)
#include "test_layout.moc"
