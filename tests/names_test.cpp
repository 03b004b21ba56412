// Tests of the DOS name rules: 8.3 validity, host-name aliases, mask
// matching, the attribute-mask rule and the path split and merge.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"
#include "platform/dos/names.h"

using dosnames::AssignDosNames;

namespace {

TEST(NamesCase, UpperAsciiChangesOnlyLetters) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"calc.exe", "CALC.EXE"},
        {"MiXeD~1_{}", "MIXED~1_{}"},
        {"az`{@[", "AZ`{@["},                              // neighbours of a-z / A-Z stay
        {"caf\xc3\xa9 \xe4\x7f", "CAF\xc3\xa9 \xe4\x7f"},  // high and control bytes stay
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dosnames::UpperAscii(c.in), c.out) << c.in;
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back('\0');
        dosnames::UpperAsciiInPlace(buf.data());
        EXPECT_STREQ(buf.data(), c.out.c_str()) << c.in;
    }
    dosnames::UpperAsciiInPlace(nullptr);  // must not crash
}

// The in-place form works on blocks of bytes: every byte value, at every
// place in a block and in the tail after the last one, against the
// byte-by-byte rule.
TEST(NamesCase, UpperAsciiInPlaceAgreesForEveryByteAndPlace) {
    for (size_t len = 1; len <= 19; ++len) {
        for (size_t at = 0; at < len; ++at) {
            for (int b = 1; b < 256; ++b) {
                std::string in(len, 'q');
                for (size_t i = 0; i < len; i += 3) in[i] = 'Q';
                in[at] = static_cast<char>(b);
                std::string got = in;
                dosnames::UpperAsciiInPlace(&got[0]);
                ASSERT_EQ(got, dosnames::UpperAscii(in)) << len << " " << at << " " << b;
            }
        }
    }
}

TEST(NamesCase, EqualNoCaseFoldsOnlyAsciiLetters) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"Calc.Exe", "CALC.EXE", true},
        {"", "", true},
        {"CALC", "CALC.", false},
        {"@", "`", false},  // 0x40 and 0x60 differ by the case bit only
        {"[", "{", false},
        {"\xe4", "\xc4", false},  // no folding beyond ASCII
        {"a\xe4", "A\xe4", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dosnames::EqualNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(dosnames::EqualNoCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(NamesValid83, Table) {
    struct Case {
        const char* name;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"A", true},
        {"CALC.EXE", true},
        {"ABCDEFGH.IJK", true},
        {"X.Y", true},
        {"PROGRA~1", true},
        {"!#$%&'()", true},
        {"-@^_`{}~.123", true},
        {"", false},
        {".", false},
        {"..", false},
        {".EXE", false},           // empty base
        {"CALC.", false},          // empty extension
        {"ABCDEFGHI", false},      // base of 9
        {"ABCDEFGH.IJKL", false},  // extension of 4
        {"A.B.C", false},          // second dot
        {"calc.exe", false},       // lower case is not upper-cased here
        {"A B", false},
        {"A+B", false},
        {"A,B", false},
        {"A;B", false},
        {"A=B", false},
        {"A[B]", false},
        {"A*", false},
        {"A?", false},
        {"A\\B", false},
        {"A/B", false},
        {"A\"B", false},
        {"A|B", false},
        {"A\x7f", false},
        {"A\x01", false},
        {"\xc4", false},
    };
    for (const auto& c : cases) EXPECT_EQ(dosnames::IsValid83(c.name), c.valid) << c.name;
    EXPECT_FALSE(dosnames::IsValid83(std::string("A\0B", 3)));
}

TEST(NamesAssign, Table) {
    struct Case {
        const char* what;
        std::vector<std::string> hosts, dos;
    };
    const std::vector<Case> cases = {
        {"empty directory", {}, {}},
        {"upper case wins the 8.3 name", {"CALC.EXE", "calc.exe"}, {"CALC.EXE", "CALC~1.EXE"}},
        {"byte order, not input order", {"calc.exe", "CALC.EXE"}, {"CALC~1.EXE", "CALC.EXE"}},
        {"valid names keep their upper-cased form", {"readme.txt", "Win"}, {"README.TXT", "WIN"}},
        {"blank removed", {"Program Files"}, {"PROGRA~1"}},
        {"empty base", {".bashrc"}, {"_~1.BAS"}},
        {"literal alias is taken first",
         {"calc.exe", "CALC~1.EXE", "CALC.EXE"},
         {"CALC~2.EXE", "CALC~1.EXE", "CALC.EXE"}},
        // "AAAAAAAAA" sorts before "aaaaaa~1" but may not take the alias
        // that the later 8.3 name holds.
        {"8.3 names before aliases", {"AAAAAAAAA", "aaaaaa~1"}, {"AAAAAA~2", "AAAAAA~1"}},
        {"extension after the last dot", {"archive.tar.gz"}, {"ARCHIV~1.GZ"}},
        {"dots of the base removed", {"a.b.c"}, {"AB~1.C"}},
        {"extension cut to 3", {"index.html"}, {"INDEX~1.HTM"}},
        {"blanks of the extension removed", {"x. t x t"}, {"X~1.TXT"}},
        {"trailing dot", {"foo."}, {"FOO~1"}},
        {"only dots", {"..."}, {"_~1"}},
        {"only blanks and dots", {" . "}, {"_~1"}},
        {"invalid bytes become _", {"a+b,c;d"}, {"A_B_C_~1"}},
        {"high and control bytes become _", {"caf\xc3\xa9\x01.t\xe4xt"}, {"CAF___~1.T_X"}},
        {"base cut to 6", {"LongFileName1", "LongFileName2"}, {"LONGFI~1", "LONGFI~2"}},
        {"lowest free N", {"LONGFI~2", "longfilename"}, {"LONGFI~2", "LONGFI~1"}},
        {"extension matters", {"longnames.aaa", "longnames.bbb"}, {"LONGNA~1.AAA", "LONGNA~1.BBB"}},
        // Unsigned byte order: '_' (0x5F) comes before 0xE9.
        {"unsigned byte order",
         {"ab\xe9"
          "cdefgh",
          "ab_cdefgh"},
         {"AB_CDE~2", "AB_CDE~1"}},
        {"duplicate 8.3 names", {"a.txt", "A.TXT", "a.TxT"}, {"A~2.TXT", "A.TXT", "A~1.TXT"}},
    };
    for (const auto& c : cases) EXPECT_EQ(AssignDosNames(c.hosts), c.dos) << c.what;
}

// Shorter bases once N needs more digits; the names of one prefix never clash.
TEST(NamesAssign, LongRunsOfOnePrefixStayUniqueAndFast) {
    const int count = 100000;
    std::vector<std::string> hosts;
    hosts.reserve(count);
    char buf[40];
    for (int i = 0; i < count; ++i) {
        std::snprintf(buf, sizeof buf, "longfilename%06d.txt", i);
        hosts.push_back(buf);
    }
    std::reverse(hosts.begin(), hosts.end());

    std::vector<std::string> dos = AssignDosNames(hosts);

    ASSERT_EQ(dos.size(), hosts.size());
    EXPECT_EQ(std::set<std::string>(dos.begin(), dos.end()).size(), dos.size());
    // hosts[count - 1 - i] is the i-th in byte order and gets N = i + 1.
    const std::map<int, std::string> expected = {
        {0, "LONGFI~1.TXT"},   {8, "LONGFI~9.TXT"},    {9, "LONGF~10.TXT"},     {99, "LONG~100.TXT"},
        {999, "LON~1000.TXT"}, {9999, "LO~10000.TXT"}, {99999, "L~100000.TXT"},
    };
    for (const auto& [i, name] : expected) EXPECT_EQ(dos[count - 1 - i], name) << i;
}

// An alias is made in a DosName: the largest N a directory can reach fills
// it, and a larger one is cut to it, never written past it.
TEST(NamesAssign, AnAliasOfAnyNumberStaysInItsName) {
    EXPECT_EQ(dosnames::AliasOf("longfilename.txt", 9999999), "~9999999.TXT");
    EXPECT_EQ(dosnames::AliasOf("longfilename.txt", 4294967295ul), "~4294967295.TXT");
    EXPECT_EQ(dosnames::AliasOf("longfilename", 4294967295ul), "~4294967295");
    EXPECT_EQ(dosnames::AliasOf("longfilename.txt", ~0ul), "~18446744073709");
}

// Bases that differ only in their sixth character meet at N = 10, where
// both keep five: the later one must move on to the next free N.
TEST(NamesAssign, GeneratorsShareTheTakenSet) {
    std::vector<std::string> hosts;
    for (const char* stem : {"abcdefgh", "abcdeggh"})
        for (char d = '0'; d <= '9'; ++d) hosts.push_back(std::string(stem) + d);
    std::vector<std::string> dos = AssignDosNames(hosts);
    ASSERT_EQ(dos.size(), 20u);
    EXPECT_EQ(dos[0], "ABCDEF~1");
    EXPECT_EQ(dos[8], "ABCDEF~9");
    EXPECT_EQ(dos[9], "ABCDE~10");
    EXPECT_EQ(dos[10], "ABCDEG~1");
    EXPECT_EQ(dos[18], "ABCDEG~9");
    EXPECT_EQ(dos[19], "ABCDE~11");
}

// The result belongs to the set of names, not to the order they come in.
TEST(NamesAssign, InputOrderDoesNotChangeTheNames) {
    std::vector<std::string> hosts = {
        "CALC.EXE", "calc.exe", "Calc.Exe", "CALC~1.EXE", "Program Files", "PROGRA~2", "program files (x86)",
        ".bashrc",  ".profile", "a.b.c",    "AB~1.C",     "ab.c",          "x y z",    "\xe4.txt",
        "_.txt",    "_~1.TXT",
    };
    std::map<std::string, std::string> first;
    std::vector<std::string> dos = AssignDosNames(hosts);
    for (size_t i = 0; i < hosts.size(); ++i) first[hosts[i]] = dos[i];
    EXPECT_EQ(std::set<std::string>(dos.begin(), dos.end()).size(), dos.size());

    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        std::shuffle(hosts.begin(), hosts.end(), rng);
        dos = AssignDosNames(hosts);
        for (size_t i = 0; i < hosts.size(); ++i) EXPECT_EQ(dos[i], first[hosts[i]]) << hosts[i];
    }
}

TEST(NamesMask, HasWildcards) {
    struct Case {
        const char* mask;
        bool wild;
    };
    const std::vector<Case> cases = {
        {"*.*", true},       {"A?C.EXE", true}, {"*", true},         {"CALC.EX?", true},
        {"CALC.EXE", false}, {"", false},       {"PROGRA~1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(dosnames::HasWildcards(c.mask), c.wild) << c.mask;
}

TEST(NamesMask, MatchTable) {
    struct Case {
        const char* mask;
        const char* name;
        bool match;
    };
    const std::vector<Case> cases = {
        {"*.*", "CALC.EXE", true},
        {"*.*", "README", true},
        {"*.*", "A.B", true},
        {"*.DLL", "WSOCK32.DLL", true},
        {"*.DLL", "CALC.EXE", false},
        {"*.DLL", "DLL", false},
        {"*", "README", true},
        {"*", "CALC.EXE", false},  // "*" alone leaves the extension blank
        {"CALC.EXE", "CALC.EXE", true},
        {"calc.exe", "CALC.EXE", true},
        {"CALC.EXE", "calc.exe", true},
        {"CALC.EXE", "CALC.EX", false},
        {"CALC.EXE", "CALCX.EXE", false},
        {"CALC", "CALC.EXE", false},
        {"A?C", "ABC", true},
        {"A?C", "AXC", true},
        {"A?C", "ABBC", false},
        {"A?", "AB", true},
        {"A?", "A", true},  // "?" matches the padding blank
        {"A?", "ABC", false},
        {"????????.???", "ABCDEFGH.IJK", true},
        {"????????.???", "A", true},
        {"???", "ABCD", false},
        {"C*.EXE", "CALC.EXE", true},
        {"C*.EXE", "NOTEPAD.EXE", false},
        {"C*X.EXE", "CALC.EXE", true},  // what follows "*" in its field is dropped
        {"*X.*", "CALC.EXE", true},
        {"*.E*", "CALC.EXE", true},
        {"*.E*", "CALC", false},
        {"*.", "README", true},
        {"*.", "CALC.EXE", false},
        {"ABCDEFGHIJ.EXE", "ABCDEFGH.EXE", true},  // mask fields cut to 8 and 3
        {"CALC.EXEXYZ", "CALC.EXE", true},
        {"A.B.C", "A.B.C", true},  // split at the last dot on both sides
        {"A.B.?", "A.B.X", true},
        {"*.*", ".", true},
        {"*.*", "..", true},
        {"*", "..", true},
        {".", ".", true},
        {"?", ".", true},
        {"?", "..", false},
    };
    for (const auto& c : cases) EXPECT_EQ(dosnames::MaskMatches(c.mask, c.name), c.match) << c.mask << " ~ " << c.name;
}

// A listed name laid out in its fields: base cut to 8, extension to 3,
// split at the last dot, blanks for the rest.
TEST(NamesMask, ListedNamesLaidOutInTheirFields) {
    struct Case {
        const char* name;
        const char* fields;
    };
    const std::vector<Case> cases = {
        {"CALC.EXE", "CALC    EXE"},    {"README", "README     "},
        {"A", "A          "},           {"ABCDEFGH.IJK", "ABCDEFGHIJK"},
        {"A.B", "A       B  "},         {"LONGFI~1.TXT", "LONGFI~1TXT"},
        {"L~100000.TX", "L~100000TX "}, {"~123456789.TX", "~1234567TX "},
        {"~1234567890", "~1234567   "}, {"~1234567890.E", "~1234567E  "},
        {"A.B.C", "A.B     C  "},       {"AB.", "AB         "},
        {".", ".          "},           {"..", "..         "},
    };
    for (const auto& c : cases) {
        dosnames::DosName listed{};
        std::memcpy(listed.data(), c.name, std::strlen(c.name));
        const dosnames::Fcb text = dosnames::NameFcb(c.name);
        EXPECT_EQ(std::string(text.begin(), text.end()), c.fields) << c.name;
        const dosnames::Fcb words = dosnames::NameFcb(listed);
        EXPECT_EQ(std::string(words.begin(), words.end()), c.fields) << c.name;
    }
}

TEST(NamesAttr, ListingRule) {
    struct Case {
        uint8_t attrib, mask;
        bool listed;
    };
    const std::vector<Case> cases = {
        // The walk's file mask: files of every kind, no directories.
        {0x00, 0x27, true},
        {FA_RDONLY, 0x27, true},
        {FA_HIDDEN | FA_SYSTEM, 0x27, true},
        {FA_ARCH | FA_RDONLY | FA_HIDDEN, 0x27, true},
        {FA_DIREC, 0x27, false},
        {FA_DIREC | FA_HIDDEN, 0x27, false},
        // The walk's directory mask: directories and hidden ones, no system ones.
        {FA_DIREC, 0x12, true},
        {FA_DIREC | FA_HIDDEN | FA_RDONLY | FA_ARCH, 0x12, true},
        {FA_DIREC | FA_SYSTEM, 0x12, false},
        {0x00, 0x12, true},
        {FA_SYSTEM, 0x12, false},
        // Read-only and archive never matter, in the entry or in the mask.
        {FA_RDONLY | FA_ARCH, 0x00, true},
        {0x00, 0x00, true},
        {FA_HIDDEN, FA_RDONLY | FA_ARCH, false},
        {FA_HIDDEN | FA_SYSTEM | FA_DIREC, 0xFF, true},
        {FA_HIDDEN | FA_SYSTEM | FA_DIREC, FA_HIDDEN | FA_SYSTEM, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dosnames::AttrListed(c.attrib, c.mask), c.listed)
            << "attrib " << int{c.attrib} << " mask " << int{c.mask};
}

TEST(NamesPath, SplitTable) {
    struct Case {
        const char* path;
        const char *drive, *dir, *name, *ext;
    };
    const std::string dir70 = "\\" + std::string(68, 'D') + "\\";
    const std::string dir65 = dir70.substr(0, MAXDIR - 1);
    const std::string path70 = dir70 + "F.E";
    const std::vector<Case> cases = {
        {"C:\\WINDOWS\\*.DLL", "C:", "\\WINDOWS\\", "*", ".DLL"},
        {"c:\\a\\b\\calc.exe", "c:", "\\a\\b\\", "calc", ".exe"},
        {"C:CALC.EXE", "C:", "", "CALC", ".EXE"},
        {"C:\\", "C:", "\\", "", ""},
        {"C:", "C:", "", "", ""},
        {"CALC.EXE", "", "", "CALC", ".EXE"},
        {"", "", "", "", ""},
        {"1:\\X", "", "1:\\", "X", ""},  // a digit is no drive
        {":\\X", "", ":\\", "X", ""},
        {"a/b\\c/d.e", "", "a/b\\c/", "d", ".e"},  // both separators, the last one counts
        {"\\DIR.X\\FILE", "", "\\DIR.X\\", "FILE", ""},
        {"A.B.C", "", "", "A.B", ".C"},
        {"NAME.", "", "", "NAME", "."},
        {".PROFILE", "", "", "", ".PRO"},
        {"C:\\WIN\\.", "C:", "\\WIN\\", ".", ""},
        {"C:\\WIN\\..", "C:", "\\WIN\\", "..", ""},
        {"...", "", "", "..", "."},
        {"VERYLONGNAME.HTML", "", "", "VERYLONG", ".HTM"},
        {path70.c_str(), "", dir65.c_str(), "F", ".E"},
    };
    for (const auto& c : cases) {
        char drive[MAXDRIVE], dir[MAXDIR], name[MAXFILE], ext[MAXEXT];
        std::memset(drive, 'x', sizeof drive);
        std::memset(dir, 'x', sizeof dir);
        std::memset(name, 'x', sizeof name);
        std::memset(ext, 'x', sizeof ext);
        dos_fnsplit(c.path, drive, dir, name, ext);
        EXPECT_STREQ(drive, c.drive) << c.path;
        EXPECT_STREQ(dir, c.dir) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
        EXPECT_STREQ(ext, c.ext) << c.path;
    }
}

TEST(NamesPath, SplitLeavesNullPartsAlone) {
    char name[MAXFILE], ext[MAXEXT];
    dos_fnsplit("C:\\WINDOWS\\CALC.EXE", nullptr, nullptr, name, nullptr);
    EXPECT_STREQ(name, "CALC");
    dos_fnsplit("C:\\WINDOWS\\CALC.EXE", nullptr, nullptr, nullptr, ext);
    EXPECT_STREQ(ext, ".EXE");
    dos_fnsplit("C:\\WINDOWS\\CALC.EXE", nullptr, nullptr, nullptr, nullptr);
}

TEST(NamesPath, MergeTable) {
    struct Case {
        const char *drive, *dir, *name, *ext;
        std::string path;
    };
    const std::string dir90 = "\\" + std::string(88, 'D') + "\\";
    const std::string dir74(74, 'D');
    const std::vector<Case> cases = {
        {"C:", "\\WINDOWS\\", "*", ".*", "C:\\WINDOWS\\*.*"},
        {"C", "\\WINDOWS", "CALC", "EXE", "C:\\WINDOWS\\CALC.EXE"},
        {"C:", "\\A/", "B", ".C", "C:\\A/B.C"},
        {nullptr, nullptr, "CALC", nullptr, "CALC"},
        {"", "", "", "", ""},
        {nullptr, nullptr, nullptr, nullptr, ""},
        {"C:", nullptr, nullptr, ".EXE", "C:.EXE"},
        {"", "DIR", "", "", "DIR\\"},
        {"C:", dir90.c_str(), "NAME", ".EXT", ("C:" + dir90).substr(0, MAXPATH - 1)},
        {"C:", dir74.c_str(), "N", "E", "C:" + dir74 + "\\N."},  // cut after the added "."
    };
    for (const auto& c : cases) {
        char path[MAXPATH];
        std::memset(path, 'x', sizeof path);
        dos_fnmerge(path, c.drive, c.dir, c.name, c.ext);
        EXPECT_EQ(std::string(path), c.path);
    }
}

// What the walk does with a mask: split it, then merge the parts back.
TEST(NamesPath, SplitThenMergeGivesThePathBack) {
    const std::vector<std::string> paths = {
        "C:\\WINDOWS\\*.DLL", "C:\\*.*", "D:\\A\\B\\CALC.EXE", "CALC.EXE", "\\SYSTEM\\*", "C:README", "a/b/c.d",
    };
    for (const auto& p : paths) {
        char drive[MAXDRIVE], dir[MAXDIR], name[MAXFILE], ext[MAXEXT], path[MAXPATH];
        dos_fnsplit(p.c_str(), drive, dir, name, ext);
        dos_fnmerge(path, drive, dir, name, ext);
        EXPECT_EQ(std::string(path), p);
    }
}

}  // namespace

// The form without strings gives the same names, and the order it gives
// is every index once, by DOS name: the drive lists a directory in it.
TEST(NamesAssign, ViewsGiveTheSameNamesAndTheirDosOrder) {
    const std::vector<std::vector<std::string>> dirs = {
        {},
        {"WIN.INI", "autoexec.bat", "Command.com", "IO.SYS"},            // all 8.3, no clash
        {"calc.exe", "CALC.EXE", "Calc.Exe"},                            // 8.3, clashing
        {"Program Files", "PROGRA~1", "readme.txt", "a.b.c", "AB~1.C"},  // aliases
    };
    for (const auto& hosts : dirs) {
        std::vector<std::string_view> views(hosts.begin(), hosts.end());
        std::vector<dosnames::DosName> dos;
        std::vector<uint32_t> order;
        dosnames::AssignDosNames(views, &dos, &order);
        std::vector<std::string> strings = AssignDosNames(hosts);
        ASSERT_EQ(dos.size(), hosts.size());
        for (size_t i = 0; i < hosts.size(); ++i) EXPECT_EQ(std::string(dos[i].data()), strings[i]) << hosts[i];
        std::vector<std::string> sorted = strings;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(order.size(), hosts.size());
        for (size_t k = 0; k < order.size(); ++k) EXPECT_EQ(strings.at(order[k]), sorted[k]) << k;
    }
}
