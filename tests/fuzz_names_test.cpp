// The name functions' rules on the fuzz seeds and on every input the names
// fuzz target once broke them with.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/test/fake.h"
#include "tests/support/fuzz_names.h"
#include "tests/support/testutil.h"

namespace {

std::string KeptDir() {
    if (const char* src = std::getenv("ZW_SOURCE_DIR")) return std::string(src) + "/tests/fuzz_regressions/names";
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/fuzz_regressions/names";
}

TEST(FuzzNamesReplay, SeedsAndKeptInputsKeepTheRules) {
    std::vector<std::pair<std::string, zwtest::Bytes>> inputs;
    for (auto& s : zwtest::NamesSeeds()) inputs.emplace_back("seed " + s.name, s.input);
    const std::string dir = KeptDir();
    for (const auto& name : zwtest::RegularFilesIn(dir)) {
        zwtest::Bytes b;
        ASSERT_TRUE(zwtest::ReadFile(dir + "/" + name, &b)) << name;
        inputs.emplace_back("kept " + name, b);
    }
    for (const auto& [what, input] : inputs) {
        std::string why;
        EXPECT_TRUE(CheckNamesInput(input.data(), input.size(), &why)) << what << ": " << why;
    }
    dos_use_fake();
}

}  // namespace
