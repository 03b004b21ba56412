// libFuzzer target: one input is one whole disk image, mounted read-only
// and scanned on every volume; any broken invariant aborts with its reason.
// An input that is one of the seeds, unchanged, must also give the seed's
// verdicts: a drive that takes every image and finds nothing would keep
// every other invariant.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/fuzz_image.h"

namespace {

void Broken(const std::string& why) {
    std::fprintf(stderr, "\n==== invariant broken: %s\n", why.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<zwtest::ImageSeed> seeds = zwtest::ImageSeeds();
    std::string why;
    zwtest::ImageScan seen;
    if (!zwtest::CheckImageInput(data, size, &why, &seen)) Broken(why);
    if (!seen.mounted) return 0;
    for (const auto& s : seeds) {
        if (s.image.size() != size || std::memcmp(s.image.data(), data, size) != 0) continue;
        std::vector<std::string> got = seen.verdicts, want = s.verdicts;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        if (got != want) Broken("the intact seed " + s.name + " gave other verdicts\n--- screen ---\n" + seen.screen);
    }
    return 0;
}
