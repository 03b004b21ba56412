// Writes the fuzzer's seed corpus: one file per seed input, named by what it
// shows, into the directory given.
#include <cstdio>
#include <string>

#include "tests/support/fuzz_check.h"
#include "tests/support/testutil.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    auto seeds = zwtest::FuzzSeeds();
    for (const auto& s : seeds) zwtest::WriteFile(std::string(argv[1]) + "/" + s.name, s.input);
    std::printf("%zu seeds in %s\n", seeds.size(), argv[1]);
    return 0;
}
