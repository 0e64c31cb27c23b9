#pragma once

#include <QString>

// The two window-wide looks. Each is one style sheet set on the main window; a sheet set on
// a single widget still wins for that widget.
const QString& dark_style_sheet();
const QString& light_style_sheet();
