/*
 * Takes the oldest queued code, then clears the rest so that no later failure is blamed on it.
 */
#include "base/ossl.h"

#include <openssl/err.h>

namespace ossl {

std::string take_error(const char* fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return fallback;
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(fallback) + " (" + text + ")";
}

} // namespace ossl
