#pragma once

class QObject;

// Whether the like-named editing operation ("undo", "redo", "cut", "copy", "paste",
// "selectAll") may run on target now: not the ones that change the text while target is
// read-only. Says nothing about whether target offers the operation at all.
bool edit_operation_allowed(const QObject* target, const char* operation);

// Calls the like-named editing slot of target, if there is a target, it offers that slot and
// the operation is allowed. Returns whether it did.
bool invoke_edit_operation(QObject* target, const char* operation);
