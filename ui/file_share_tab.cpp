/*
 * Returns an empty, parentless page named file_share_tab for the caller to place.
 */
#include "app/quorvane.h"

#include <QWidget>

QWidget* Quorvane::create_file_transfer_tab() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("file_share_tab"));
    return page;
}
