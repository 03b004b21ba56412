// libFuzzer target: one input is one file on a fresh in-memory drive, scanned
// without and with repair; any broken invariant aborts with its reason.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string why;
    if (!CheckOneInput(data, size, &why)) {
        std::fprintf(stderr, "\n==== invariant broken: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}
