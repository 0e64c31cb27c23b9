#include "app/quorvane.h"

#include <QWidget>

QWidget* Quorvane::create_chat_tab() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("chat_tab"));
    return page;
}
