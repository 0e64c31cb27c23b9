#pragma once

// The program constants live in the base library so the core libraries can use them; this
// header keeps them beside main.
#include "base/constants.h" // IWYU pragma: export
