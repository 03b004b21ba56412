// The fuzz invariants, replayed on every kept input that once broke them and
// on the seed corpus, and the repair rule of the checker held against
// repairs that are subtly wrong.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fuzz_check.h"
#include "tests/support/pe_builder.h"
#include "tests/support/testutil.h"

using zwtest::Bytes;

namespace {

// tests/fuzz_regressions beside this source file; $ZW_SOURCE_DIR wins.
std::string RegressionDir() {
    // The variable is taken as it stands, without checking that the folder exists: with it set to
    // /src, the inputs are looked for in /src/tests/fuzz_regressions.
    if (const char* src = std::getenv("ZW_SOURCE_DIR")) return std::string(src) + "/tests/fuzz_regressions";
    std::string here = __FILE__;
    // Cuts the file name off __FILE__ at its last slash, so /src/tests/fuzz_replay_test.cpp gives
    // /src/tests/fuzz_regressions. When the compiler was given a relative path, the result is
    // relative too and holds only from the folder the build ran in, which is when the variable is
    // needed.
    return here.substr(0, here.rfind('/')) + "/fuzz_regressions";
}

TEST(FuzzReplay, KeptInputsKeepTheInvariants) {
    std::string dir = RegressionDir();
    std::vector<std::string> names = zwtest::RegularFilesIn(dir);
    // With no names the loop below would run zero times and the test would pass having checked
    // nothing, so an empty list is a failure.
    ASSERT_FALSE(names.empty()) << "no kept inputs in " << dir;
    for (const auto& name : names) {
        Bytes input;
        ASSERT_TRUE(zwtest::ReadFile(dir + "/" + name, &input)) << name;
        std::string why;
        // EXPECT rather than ASSERT, so that one broken input does not hide the others: each is
        // named with the rule it broke.
        EXPECT_TRUE(CheckOneInput(input.data(), input.size(), &why)) << name << ": " << why;
    }
}

// Each seed keeps the invariants and ends where it was made to: a seed that
// silently ends elsewhere would leave its edge unfuzzed.
TEST(FuzzReplay, SeedsKeepTheInvariantsAndEndAsMeant) {
    // Verdict and end are kept apart because one does not follow from the other:
    // tag_read_only_library is recognised as W95.MTX.patch and yet ends unchanged. Many seeds come
    // in pairs on either side of a limit. A host at 947 is repaired and at 948 renamed; it is
    // still renamed at 985 and no longer recognised at 986. A change that moves a limit by one
    // shows up here.
    const std::map<std::string, std::pair<std::string, FuzzEnd>> want = {
        {"empty", {"", END_UNCHANGED}},
        {"dos_only", {"", END_UNCHANGED}},
        {"minimal_pe", {"", END_UNCHANGED}},
        {"clean_program", {"", END_UNCHANGED}},
        {"clean_library", {"", END_UNCHANGED}},
        {"backdoor_at_0", {"W95.MTX.backdoor", END_DELETED}},
        {"backdoor_at_2480", {"W95.MTX.backdoor", END_DELETED}},
        {"backdoor_at_2481", {"", END_UNCHANGED}},
        {"dropper_at_0", {"W95.MTX.dropper", END_DELETED}},
        {"dropper_at_2480", {"W95.MTX.dropper", END_DELETED}},
        {"dropper_at_2481", {"", END_UNCHANGED}},
        {"backdoor_read_only_hidden", {"W95.MTX.backdoor", END_DELETED}},
        {"backdoor_under_library_folder", {"W95.MTX.backdoor", END_DELETED}},
        {"tag_12_before_end", {"W95.MTX.patch", END_DELETED}},
        {"tag_11_before_end", {"", END_UNCHANGED}},
        {"tag_600_before_end", {"W95.MTX.patch", END_DELETED}},
        {"tag_1024_before_end", {"W95.MTX.patch", END_DELETED}},
        {"tag_1025_before_end", {"", END_UNCHANGED}},
        {"tag_in_library_folder", {"W95.MTX.patch", END_DELETED}},
        {"tag_read_only_library", {"W95.MTX.patch", END_UNCHANGED}},
        {"tag_in_program", {"", END_UNCHANGED}},
        {"host_at_0", {"W95.MTX", END_REPAIRED}},
        {"host_at_947", {"W95.MTX", END_REPAIRED}},
        {"host_at_948", {"W95.MTX", END_RENAMED}},
        {"host_at_960", {"W95.MTX", END_RENAMED}},
        {"host_at_985", {"W95.MTX", END_RENAMED}},
        {"host_at_986", {"", END_UNCHANGED}},
        {"host_no_extension", {"W95.MTX", END_REPAIRED}},
        {"host_no_extension_out_of_reach", {"W95.MTX", END_RENAMED}},
        {"host_quarantined_repairable", {"W95.MTX", END_REPAIRED}},
        {"host_quarantined_out_of_reach", {"W95.MTX", END_UNCHANGED}},
        {"host_short_extension_out_of_reach", {"W95.MTX", END_RENAMED}},
        {"host_read_only", {"W95.MTX", END_RENAMED}},
        {"host_hidden_small_body", {"W95.MTX", END_REPAIRED}},
        {"host_under_library_name", {"W95.MTX", END_REPAIRED}},
        {"host_unknown_operation", {"W95.MTX", END_RENAMED}},
        {"host_last_section_not_writable", {"", END_UNCHANGED}},
        {"host_headers_before_decryptor", {"W95.MTX", END_REPAIRED}},
        {"host_with_dropper_signature", {"W95.MTX.dropper", END_DELETED}},
        {"size_9800_repairable", {"W95.MTX", END_REPAIRED}},
        {"size_9799", {"", END_UNCHANGED}},
        {"size_9800_decryptor_before_section", {"W95.MTX", END_RENAMED}},
    };
    auto seeds = zwtest::FuzzSeeds();
    // The loop looks up only the seeds that exist, so an entry here whose seed is gone would go
    // unnoticed without comparing the counts.
    EXPECT_EQ(seeds.size(), want.size());
    for (const auto& s : seeds) {
        std::string why;
        FuzzOutcome seen;
        ASSERT_TRUE(CheckOneInput(s.input.data(), s.input.size(), &why, &seen)) << s.name << ": " << why;
        auto w = want.find(s.name);
        // Has to stop the test before w is read below, since end() must not be dereferenced.
        ASSERT_NE(w, want.end()) << "seed without an expected end: " << s.name;
        EXPECT_EQ(seen.verdict, w->second.first) << s.name;
        EXPECT_EQ(seen.end, w->second.second) << s.name;
    }
}

// The checker's rule for a repair in place takes the right repair and turns
// down each near miss of it.
TEST(FuzzReplay, RepairRuleRejectsNearMisses) {
    zwtest::Decryptor d;
    // Well within the repair's reach, which the seeds above put at 947, so a correct repair of
    // this host exists.
    d.start = 300;
    zwtest::PeImage image = zwtest::InfectedImage();
    Bytes infected = zwtest::InfectedHost(d);
    Bytes good = zwtest::RepairedHost(infected, image, d);
    // Counted back from the end of the repaired file, so the offsets used below, up to patch + 45,
    // fall in its last 50 bytes.
    size_t patch = good.size() - 50;
    // The PE header starts at 0x80; 248 bytes of signature, file header and optional header
    // follow, then section headers of 40 bytes each. Two are passed over, and SizeOfRawData lies
    // 16 bytes into the third: 128 + 248 + 80 + 16 = 472.
    size_t field = 0x80 + 248 + 2 * 40 + 16;  // the last section's SizeOfRawData
    // Each change is made to a fresh copy of the right repair, so a case is wrong in its one
    // respect alone and cannot be turned down for another.
    auto with = [&](auto change) {
        Bytes b = good;
        change(b);
        return b;
    };
    // The right repair comes first: a checker that turned down everything would pass all the other
    // cases.
    struct Case {
        const char* what;
        Bytes after;
        bool ok;
    } cases[] = {
        {"the repair as it must be", good, true},
        {"one byte more kept", with([&](Bytes& b) { b.push_back(infected[b.size()]); }), false},
        {"one byte less kept", with([&](Bytes& b) { b.pop_back(); }), false},
        {"a pad byte not 0x90", with([&](Bytes& b) { b[patch + 39] = 0x91; }), false},
        {"the jump opcode wrong", with([&](Bytes& b) { b[patch + 1] = 0x15; }), false},
        {"the size shrunk by one too many",
         with([&](Bytes& b) { zwtest::Put32(b, field, zwtest::Get32(b, field) - 1); }), false},
        {"the size of another section shrunk", with([&](Bytes& b) {
             // Puts the last section's size back to its infected value and takes the bytes the
             // file lost from the header 40 bytes earlier. The amount is right and only the
             // section is wrong, so a checker that looked at the amount alone would be caught.
             zwtest::Put32(b, field, zwtest::Get32(infected, field));
             zwtest::Put32(b, field - 40,
                           zwtest::Get32(b, field - 40) - static_cast<uint32_t>(infected.size() - b.size()));
         }),
         false},
        {"a byte after the patch changed", with([&](Bytes& b) { b[patch + 45] ^= 1; }), false},
        {"a header byte beside the size changed", with([&](Bytes& b) { b[field + 4] ^= 1; }), false},
    };
    for (auto& c : cases) {
        std::string rule;
        // Compares with ok instead of expecting true, so one loop serves both the accepted repair
        // and the near misses.
        EXPECT_EQ(zwtest::CheckRepairedFile(infected, c.after, &rule), c.ok) << c.what << ": " << rule;
    }
}

}  // namespace
