#pragma once

#include <QMessageBox>
#include <QString>

class QLabel;
class QWidget;

// A label that shows its text as plain text and, when given a field, names that field for
// screen readers and keyboard focus (the label's text without its colon).
QLabel* make_label(const QString& text, QWidget* field = nullptr);

// Gives a field its object name (the window's field name) and an accessible name.
void name_widget(QWidget* widget, const QString& object_name, const QString& accessible_name = {});

// A modal message box over parent whose text is always shown as plain text. It runs an event
// loop of its own until closed: only for what the user's own click asks for, never for
// anything a peer's frame causes.
void show_message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                      const QString& text);

// The same box, window-modal, shown without waiting: the caller returns at once and the box
// deletes itself when closed. For boxes a peer can cause, which must never nest.
QMessageBox* open_message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                              const QString& text);

// Escapes the five HTML-significant characters of a user's or peer's text.
QString html_escape(const QString& text);

// A user's or peer's name or message as it may be shown beside the program's own words:
// every control character (C0, DEL, C1), line and paragraph separator and bidi formatting
// character (embeddings, overrides, isolates, LRM, RLM, ALM) becomes U+FFFD, and the
// result is put in a first-strong isolate (U+2068 ... U+2069) so that right-to-left text
// cannot reorder what surrounds it. Empty text stays empty. Only for showing: what is
// stored or sent keeps the text as it was.
QString neutralize_for_display(const QString& text);
