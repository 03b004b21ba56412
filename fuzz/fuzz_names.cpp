// libFuzzer target: one input is a path and a few names, given to every
// function that forms a path or a name into a buffer of fixed size; any
// broken rule aborts with its reason.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/fuzz_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string why;
    if (!CheckNamesInput(data, size, &why)) {
        std::fprintf(stderr, "\n==== invariant broken: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}
