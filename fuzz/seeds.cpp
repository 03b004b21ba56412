// Writes a fuzz target's seed corpus: one file per seed input, named by what
// it shows, into the directory given. "scan" is the scan of one file,
// "image" the scan of a whole disk image, "names" the name functions,
// "archive" the archive reader.
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/arcmake.h"
#include "tests/support/fuzz_check.h"
#include "tests/support/fuzz_image.h"
#include "tests/support/fuzz_names.h"
#include "tests/support/testutil.h"

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "scan") != 0 && std::strcmp(argv[1], "image") != 0 &&
                      std::strcmp(argv[1], "names") != 0 && std::strcmp(argv[1], "archive") != 0)) {
        std::fprintf(stderr, "usage: %s scan|image|names|archive DIR\n", argv[0]);
        return 2;
    }
    std::string dir = argv[2];
    size_t n = 0;
    if (std::strcmp(argv[1], "scan") == 0) {
        for (const auto& s : zwtest::FuzzSeeds()) {
            zwtest::WriteFile(dir + "/" + s.name, s.input);
            ++n;
        }
    } else if (std::strcmp(argv[1], "archive") == 0) {
        for (const auto& s : zwtest::ArchiveSeeds()) {
            zwtest::WriteFile(dir + "/" + s.name, s.bytes);
            ++n;
        }
    } else if (std::strcmp(argv[1], "names") == 0) {
        for (const auto& s : zwtest::NamesSeeds()) {
            zwtest::WriteFile(dir + "/" + s.name, s.input);
            ++n;
        }
    } else {
        for (const auto& s : zwtest::ImageSeeds()) {
            zwtest::WriteFile(dir + "/" + s.name, s.image);
            ++n;
        }
    }
    std::printf("%zu seeds in %s\n", n, dir.c_str());
    return 0;
}
