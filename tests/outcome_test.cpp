// What a repair-mode run says and leaves for programs it cannot repair, and
// which tests a file under a library-like name gets: the real binary on
// real trees.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/pe_builder.h"
#include "tests/support/testutil.h"

using zwtest::Binary;
using zwtest::Bytes;
using zwtest::Has;
using zwtest::TempDir;

namespace {

// An infected program the repair must refuse: its second decryption step
// is no known operation.
Bytes Unrepairable() {
    zwtest::Decryptor d;
    d.start = 200;
    d.ops[1] = 0x90;
    return zwtest::InfectedHost(d);
}

Bytes UserData(char c) { return Bytes(3000, static_cast<uint8_t>(c)); }

TEST(QuarantineOutcome, EveryUnrepairedProgramSaysWhatBecameOfIt) {
    struct Case {
        const char* what;
        std::map<std::string, Bytes> before;  // host names under T
        std::string line;                     // the verdict line, outcome included
        std::map<std::string, Bytes> after;
    } cases[] = {
        {"renamed",
         {{"PINBALL.EXE", Unrepairable()}},
         "Found strain of W95.MTX !   Renamed to PINBALL.VXE\n",
         {{"PINBALL.VXE", Unrepairable()}}},
        {"no extension",
         {{"RUNME", Unrepairable()}},
         "Found strain of W95.MTX !   Renamed to RUNME.VIR\n",
         {{"RUNME.VIR", Unrepairable()}}},
        {"quarantined by an earlier run",
         {{"GAME.VXE", Unrepairable()}},
         "Found strain of W95.MTX !   Already quarantined\n",
         {{"GAME.VXE", Unrepairable()}}},
        {"a user's own file bears the quarantine name",
         {{"PINBALL.EXE", Unrepairable()}, {"PINBALL.VXE", UserData('u')}},
         "Found strain of W95.MTX !   Renamed to PINBALL.VX0\n",
         {{"PINBALL.VX0", Unrepairable()}, {"PINBALL.VXE", UserData('u')}}},
        {"a long-named file whose alias is the quarantine name",
         {{"Pinball game.exe", Unrepairable()}, {"Pinball game.vxe-backup", UserData('b')}},
         "Found strain of W95.MTX !   Renamed to PINBAL~1.VX0\n",
         {{"PINBAL~1.VX0", Unrepairable()}, {"Pinball game.vxe-backup", UserData('b')}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        for (auto& f : c.before) zwtest::WriteFile(t / ("T/" + f.first), f.second);
        auto r = zwtest::Run({Binary(), "T", "/REPAIR"}, false, t.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Has(r.out, c.line)) << r.out;
        std::map<std::string, Bytes> now;
        for (auto& f : c.before) {
            Bytes b;
            if (zwtest::ReadFile(t / ("T/" + f.first), &b)) now[f.first] = b;
        }
        for (auto& f : c.after) {
            Bytes b;
            if (zwtest::ReadFile(t / ("T/" + f.first), &b)) now[f.first] = b;
        }
        EXPECT_EQ(now, c.after);
    }
}

// An infected file that already bears the quarantine name is no one's to
// delete: it stays, the program takes the next name of the series, and the
// walk meets the file as itself, so that it is scanned, counted and said.
TEST(QuarantineOutcome, AnInfectedFileBearingTheQuarantineNameIsScannedAsItself) {
    TempDir t;
    zwtest::Decryptor old;
    old.start = 300;
    old.ops[0] = 0x90;
    Bytes earlier = zwtest::InfectedHost(old);
    zwtest::WriteFile(t / "T/ZAP.EXE", Unrepairable());
    zwtest::WriteFile(t / "T/ZAP.VXE", earlier);
    auto r = zwtest::Run({Binary(), "T", "/REPAIR"}, false, t.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.out,
                    "Scanning : T\\ZAP.EXE\nFound strain of W95.MTX !   Renamed to ZAP.VX0\n"
                    "Scanning : T\\ZAP.VXE\nFound strain of W95.MTX !   Already quarantined\n"
                    "Scanning : End of Scan\n2 files scanned.\n2 files were found infected.\n"))
        << r.out;
    Bytes now;
    EXPECT_TRUE(zwtest::ReadFile(t / "T/ZAP.VX0", &now));
    EXPECT_EQ(now, Unrepairable());
    EXPECT_TRUE(zwtest::ReadFile(t / "T/ZAP.VXE", &now));
    EXPECT_EQ(now, earlier);
    EXPECT_FALSE(zwtest::ReadFile(t / "T/ZAP.EXE", &now));
}

TEST(LibraryNames, WithoutTheTagAFileGetsEveryOtherTest) {
    TempDir t;
    zwtest::PeImage prog = zwtest::CleanProgram();
    Bytes backdoor = zwtest::BuildPe(prog);
    zwtest::PlantSignature(backdoor, prog, 0, 0);
    zwtest::WriteFile(t / "T/WSOCK32.OLD/PINBALL.EXE", zwtest::InfectedHost(zwtest::Decryptor{}));
    zwtest::WriteFile(t / "T/WSOCK32X.EXE", backdoor);
    zwtest::WriteFile(t / "T/WSOCK32.DLL", zwtest::BuildPe(zwtest::CleanProgram()));
    auto r = zwtest::Run({Binary(), "T"}, false, t.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.out, "Scanning : T\\WSOCK32X.EXE\nFound strain of W95.MTX.backdoor !\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Scanning : T\\WSOCK32.OLD\\PINBALL.EXE\nFound strain of W95.MTX !\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "\n3 files scanned.\n2 files were found infected.\n")) << r.out;
}

}  // namespace
