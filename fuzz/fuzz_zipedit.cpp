// libFuzzer target: one input is a ZIP archive, opened by the rewriter and,
// when it holds together, written again kept whole, with its first member
// dropped, replaced and renamed (tests/support/fuzz_zipedit.h); any broken
// invariant aborts with its reason.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/fuzz_zipedit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string why;
    if (!zwtest::CheckZipEditInput(data, size, &why)) {
        std::fprintf(stderr, "\n==== invariant broken: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}
