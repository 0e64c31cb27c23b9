#pragma once

#include <optional>

namespace command_line {

// Answers --help and --version on the terminal and refuses unknown options, before any
// QApplication exists, so that both work without a display. Returns the exit code when the
// program is to stop here (0 after --help or --version, 2 after a bad command line), or
// nothing when it is to open its window. Qt's own options (-platform, -style ...) pass
// through to QApplication.
std::optional<int> handle(int argc, char* argv[]);

} // namespace command_line
