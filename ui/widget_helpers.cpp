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

QMessageBox* open_message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                              const QString& text) {
    auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return box;
}

namespace {

// Characters that could hide, break or reorder the text around a shown name or message.
bool is_display_hazard(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) // C0, DEL, C1
           || c == 0x2028 || c == 0x2029        // line and paragraph separators
           || (c >= 0x202A && c <= 0x202E)      // LRE, RLE, PDF, LRO, RLO
           || (c >= 0x2066 && c <= 0x2069)      // LRI, RLI, FSI, PDI
           || c == 0x200E || c == 0x200F        // LRM, RLM
           || c == 0x061C;                      // ALM
}

} // namespace

QString neutralize_for_display(const QString& text) {
    if (text.isEmpty()) {
        return text;
    }
    QString out;
    out.reserve(text.size() + 2);
    out += QChar(0x2068); // FSI
    for (const QChar c : text) {
        // Replaced, not dropped: a name that differs from another only by hidden
        // characters must not look the same as it, and the reader sees that something was
        // there.
        out += is_display_hazard(c.unicode()) ? QChar(QChar::ReplacementCharacter) : c;
    }
    out += QChar(0x2069); // PDI
    return out;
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
