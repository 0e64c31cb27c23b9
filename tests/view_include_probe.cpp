// Built only by the views_include_only_base test, which expects its build to stop: a view
// in ui/ must not know the session.
#include "session/packet_type.h"

int view_include_probe() {
    return 0;
}
