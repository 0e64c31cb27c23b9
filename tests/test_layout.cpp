// The window's layout by geometry: on every tab, at the smallest size and at the first-run
// size, in both themes, no visible widget overlaps a sibling or sticks out of its parent.

#include "support/window_support.h"

#include <QAbstractScrollArea>
#include <QGroupBox>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTabWidget>

using namespace testing_support;

namespace {

QString describe(const QWidget* w) {
    QString name = w->objectName();
    if (name.isEmpty()) {
        if (const auto* box = qobject_cast<const QGroupBox*>(w)) {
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
        if (child && !child->isWindow() && child->isVisible()) {
            shown << child;
        }
    }
    const auto* scroll = qobject_cast<const QAbstractScrollArea*>(parent->parentWidget());
    const bool scrolled = scroll && scroll->viewport() == parent;
    const auto* box = qobject_cast<const QGroupBox*>(parent);
    const QRect title = box && !box->title().isEmpty() ? title_area(box) : QRect();
    for (int i = 0; i < shown.size(); ++i) {
        const QRect r = shown[i]->geometry();
        if (!scrolled && !parent->rect().contains(r)) {
            faults
                << QStringLiteral("%1 sticks out of %2").arg(describe(shown[i]), describe(parent));
        }
        if (title.intersects(r)) {
            faults << QStringLiteral("%1 covers the title of %2")
                          .arg(describe(shown[i]), describe(parent));
        }
        for (int j = i + 1; j < shown.size(); ++j) {
            if (r.intersects(shown[j]->geometry())) {
                faults << QStringLiteral("%1 overlaps %2 in %3")
                              .arg(describe(shown[i]), describe(shown[j]), describe(parent));
            }
        }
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

} // namespace

class TestLayout : public QObject {
    Q_OBJECT

private slots:
    void init() { clear_settings(); }

    void nothing_overlaps_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("tab");
        QTest::addColumn<bool>("devices");
        const char* const tab_names[] = {"rendezvous", "meeting", "chat", "files"};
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
        QApplication::processEvents();
        QCOMPARE(w.size(), size.expandedTo(w.minimumSize()));
        QStringList faults;
        collect_faults(&w, faults);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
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
        QCOMPARE(w.size(), QSize(1000, 700));
        auto* page = qobject_cast<QAbstractScrollArea*>(w.tabs->currentWidget());
        QVERIFY(page);
        QVERIFY(!page->verticalScrollBar()->isVisible());
        w.resize(w.minimumSize());
        QApplication::processEvents();
        QVERIFY(page->verticalScrollBar()->isVisible());
    }
};

QUORVANE_TEST_MAIN(TestLayout, QApplication)
#include "test_layout.moc"
