/*
 * Returns an empty, parentless page named rendezvous_tab for the caller to place.
 */
#include "app/quorvane.h"

#include <QWidget>

QWidget* Quorvane::create_rendezvous_tab() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("rendezvous_tab"));
    return page;
}
