// Built only by the core_libraries_include_downward test, which expects its build to stop:
// a file of session/ must not reach up into the program's folder.
#include "app/constants.h"

int include_direction_probe() {
    return TOR_SOCKS_PORT;
}
