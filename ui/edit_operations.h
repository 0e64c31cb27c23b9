#pragma once

class QObject;

// Calls the like-named editing slot ("undo", "redo", "cut", "copy", "paste", "selectAll")
// of target, if there is a target and it offers that slot. Returns whether it did.
bool invoke_edit_operation(QObject* target, const char* operation);
