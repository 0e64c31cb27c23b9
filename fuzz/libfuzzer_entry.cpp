// libFuzzer's entry point for one target; FUZZ_BODY names its body (see fuzz_targets.h).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return FUZZ_BODY(data, size);
}
