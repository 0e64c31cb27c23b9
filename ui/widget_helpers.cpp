#include "ui/widget_helpers.h"

#include <QLabel>
#include <QWidget>

QLabel* make_label(const QString& text, QWidget* field) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    if (field != nullptr) {
        label->setBuddy(field);
        if (field->accessibleName().isEmpty()) {
            QString name = text;
            if (name.endsWith(QLatin1Char(':'))) {
                name.chop(1);
            }
            field->setAccessibleName(name);
        }
    }
    return label;
}

void name_widget(QWidget* widget, const QString& object_name, const QString& accessible_name) {
    widget->setObjectName(object_name);
    if (!accessible_name.isEmpty()) {
        widget->setAccessibleName(accessible_name);
    }
}

void show_message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                      const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QString html_escape(const QString& text) {
    QString out;
    out.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        case '\'':
            out += QLatin1String("&#x27;");
            break;
        default:
            out += c;
        }
    }
    return out;
}
