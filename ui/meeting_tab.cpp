/*
 * Returns an empty, parentless page named meeting_tab for the caller to place.
 */
#include "app/quorvane.h"

#include <QWidget>

QWidget* Quorvane::create_meeting_tab() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("meeting_tab"));
    return page;
}
