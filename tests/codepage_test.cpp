// Names stored on disk images in an OEM code page: the tables against
// Python's codecs, the locale's character set, and what the real binary
// shows of such names on a UTF-8 locale and on another.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/term/codepage.h"
#include "platform/term/conformat.h"
#include "tests/support/fatimages.h"
#include "tests/support/pe_builder.h"
#include "tests/support/testutil.h"

using zwtest::Binary;
using zwtest::Bytes;
using zwtest::Has;
using zwtest::TempDir;

namespace {

const int kPages[] = {437, 850, 852, 866, 1252};

// Python's answer for every byte 0x80-0xFF of every page, one line each:
// "page byte codepoint shown", codepoint 0 where the codec has none, shown
// the UTF-8 of what a terminal should show in hex ("3f", '?', for none, a
// control or a format control).
const char kPythonTable[] =
    "python3 -c '\n"
    "import unicodedata\n"
    "for p in (437, 850, 852, 866, 1252):\n"
    "    for b in range(128, 256):\n"
    "        try:\n"
    "            c = bytes([b]).decode(\"cp%d\" % p)\n"
    "        except UnicodeDecodeError:\n"
    "            c = None\n"
    "        shown = \"?\" if c is None or unicodedata.category(c) in (\"Cc\", \"Cf\") else c\n"
    "        print(p, b, ord(c) if c else 0, shown.encode().hex())\n"
    "' 2>/dev/null";

std::string Hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string r;
    for (unsigned char c : s) {
        r += digits[c >> 4];
        r += digits[c & 15];
    }
    return r;
}

TEST(CodePages, EveryUpperByteIsTheCharacterPythonsCodecGives) {
    FILE* f = popen(kPythonTable, "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    if (pclose(f) != 0) GTEST_SKIP() << "python3 not installed";
    std::istringstream lines(text);
    int page = 0, byte = 0, rows = 0;
    unsigned point = 0;
    std::string shown;
    while (lines >> page >> byte >> point >> shown) {
        SCOPED_TRACE("cp" + std::to_string(page) + " byte " + std::to_string(byte));
        const codepage::CodeUpper* table = codepage::Find(page);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ((*table)[byte - 0x80], point);
        const char name[] = {'A', static_cast<char>(byte), 'Z', 0};
        conformat::OemNames utf8{table, true}, other{table, false};
        EXPECT_EQ(Hex(conformat::Printable(name, &utf8)), "41" + shown + "5a");
        EXPECT_EQ(conformat::Printable(name, &other), "A?Z");
        ++rows;
    }
    EXPECT_EQ(rows, 5 * 128);
}

TEST(CodePages, OnlyTheKnownPagesAreTaken) {
    for (int page : kPages) EXPECT_EQ(codepage::Parse(std::to_string(page).c_str()), page);
    for (const char* word : {"", "0", "851", "1251", "65001", "-437", " 437", "437 ", "437x", "4370000000000", "cp437"})
        EXPECT_EQ(codepage::Parse(word), 0) << word;
    EXPECT_EQ(codepage::Parse(nullptr), 0);
    EXPECT_EQ(codepage::Find(0), nullptr);
}

TEST(CodePages, TheLocaleSaysWhetherTheTerminalShowsUtf8) {
    struct Case {
        const char* all;
        const char* ctype;
        const char* lang;
        bool utf8;
    } cases[] = {
        {nullptr, nullptr, nullptr, false},  // the C locale
        {"C.UTF-8", nullptr, nullptr, true},
        {nullptr, nullptr, "en_US.utf8", true},
        {nullptr, "de_DE.UTF-8@euro", nullptr, true},
        {nullptr, nullptr, "fr_FR.Utf-8", true},
        {"C", nullptr, "en_US.UTF-8", false},  // LC_ALL decides first
        {"", "C.UTF-8", "C", true},            // an empty one counts as unset
        {nullptr, "POSIX", "en_US.UTF-8", false},
        {nullptr, nullptr, "en_US.ISO-8859-1", false},
        {nullptr, nullptr, "en_US", false},
        {nullptr, nullptr, "xx.utf8x", false},
        {nullptr, nullptr, "xx.@utf8", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(codepage::Utf8Locale(c.all, c.ctype, c.lang), c.utf8)
            << (c.all ? c.all : "-") << " " << (c.ctype ? c.ctype : "-") << " " << (c.lang ? c.lang : "-");
}

TEST(CodePages, AnImagesNameIsReadByteByByteInItsPage) {
    conformat::OemNames oem{codepage::Find(437), true};
    struct Case {
        const char* name;
        const char* shown;
    } cases[] = {
        {"C:\\CAF\x90.EXE", "C:\\CAF\xc3\x89.EXE"},
        {"\xc3\xa9", "\xe2\x94\x9c\xe2\x8c\x90"},  // UTF-8's bytes are two characters of the page
        {"A\x1b[2J\x7f\x82", "A?[2J?\xc3\xa9"},    // controls below 0x80 stay '?'
        {"\xff|\xa5", "\xc2\xa0|\xc3\x91"},
    };
    for (const Case& c : cases) EXPECT_EQ(conformat::Printable(c.name, &oem), c.shown) << c.name;
}

// The images the binary is run on, and their names' bytes.
class ImageNames : public ::testing::Test {
  protected:
    // A run of the binary with the locale's variables set as given ("" unsets).
    zwtest::RunResult RunIn(const std::string& lcAll, const std::string& lang, std::vector<std::string> words) {
        std::vector<std::string> argv{"/usr/bin/env", "-u", "LC_ALL", "-u", "LC_CTYPE", "-u", "LANG"};
        if (!lcAll.empty()) argv.push_back("LC_ALL=" + lcAll);
        if (!lang.empty()) argv.push_back("LANG=" + lang);
        argv.push_back(Binary());
        argv.insert(argv.end(), words.begin(), words.end());
        return zwtest::Run(argv);
    }
    // Puts bytes at a name in the image with mtools, reading the host's name
    // in UTF-8 and storing it in the given DOS code page.
    bool PutIn(const std::string& img, int page, const std::string& dosPath, const Bytes& bytes) {
        std::string rc = t_ / ("mtoolsrc" + std::to_string(page));
        std::string text = "DEFAULT_CODEPAGE=" + std::to_string(page) + "\n";
        zwtest::WriteFile(rc, Bytes(text.begin(), text.end()));
        std::string host = t_ / "put.bin";
        zwtest::WriteFile(host, bytes);
        return fatimg::Sh("LC_ALL=C.UTF-8 MTOOLSRC=" + fatimg::Q(rc) + " mcopy -o -i " + fatimg::Q(img) + " " +
                          fatimg::Q(host) + " " + fatimg::Q(dosPath)) == 0;
    }
    // Where the 11 bytes of a stored 8.3 name stand in the image; 0 if nowhere.
    static uint64_t Find11(const std::string& img, const std::string& name11) {
        Bytes all;
        if (!zwtest::ReadFile(img, &all)) return 0;
        std::string s(all.begin(), all.end());
        size_t at = s.find(name11);
        return at == std::string::npos ? 0 : at;
    }
    TempDir t_;
    zwtest::Forms f_;
};

// mtools stores "café.exe" as CAF<0x90>.EXE in code page 437: it upper-cases
// the e acute as DOS does. The scan shows that byte as the character it is.
TEST_F(ImageNames, AnAccentedNameWrittenByMtoolsIsShownAsItsCharacters) {
    std::string img = t_ / "cafe.img";
    ASSERT_TRUE(fatimg::MakeVolume(img, 12, 1440, "CAFE"));
    ASSERT_TRUE(PutIn(img, 437, "::/caf\xc3\xa9.exe", f_.host));
    ASSERT_NE(Find11(img, "CAF\x90    EXE"), 0u) << "mtools stored another name";

    struct Case {
        std::string lcAll, lang, shown;
    } cases[] = {
        {"C.UTF-8", "", "C:\\CAF\xc3\x89.EXE"},
        {"", "C.UTF-8", "C:\\CAF\xc3\x89.EXE"},
        {"C", "C.UTF-8", "C:\\CAF?.EXE"},
        {"", "", "C:\\CAF?.EXE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("LC_ALL=" + c.lcAll + " LANG=" + c.lang);
        auto r = RunIn(c.lcAll, c.lang, {"-i", img, "C:\\"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(Has(r.out, "\nScanning : " + c.shown + "\nFound strain of W95.MTX !\n")) << r.out;
        // grep takes the output for text, and finds the line in it.
        std::string out = t_ / "out.txt";
        zwtest::WriteFile(out, Bytes(r.out.begin(), r.out.end()));
        std::string count;
        EXPECT_EQ(fatimg::Sh("LC_ALL=C.UTF-8 grep -I -c 'Found strain' " + fatimg::Q(out), &count), 0);
        EXPECT_EQ(count, "1\n");
    }
    // A repair reaches the file by its stored bytes, and says so by its characters.
    auto r = RunIn("C.UTF-8", "", {"-i", img, "C:\\", "/REPAIR"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "C:\\CAF\xc3\x89.EXE\nFound strain of W95.MTX !   Removed\n")) << r.out;
    r = RunIn("C.UTF-8", "", {"-i", img, "C:\\"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "\n1 files scanned.\n0 files were found infected.\n")) << r.out;
}

// One stored byte, 0x9D, read in each page; 1252 has no character there.
TEST_F(ImageNames, TheCodePageChosenDecidesWhatIsShown) {
    std::string img = t_ / "pages.img";
    ASSERT_TRUE(fatimg::MakeVolume(img, 12, 1440, "PAGES"));
    ASSERT_TRUE(fatimg::Put(fatimg::Vol{img, 0}, "::/XNAME.EXE", f_.host));
    uint64_t at = Find11(img, "XNAME   EXE");
    ASSERT_NE(at, 0u);
    fatimg::Patch(img, at, Bytes{0x9D});
    struct Case {
        std::vector<std::string> words;
        std::string shown;
    } cases[] = {
        {{}, "\xc2\xa5NAME.EXE"},
        {{"--codepage", "437"}, "\xc2\xa5NAME.EXE"},
        {{"--codepage", "850"}, "\xc3\x98NAME.EXE"},
        {{"--CODEPAGE=852"}, "\xc5\x81NAME.EXE"},
        {{"--codepage=866"}, "\xd0\xadNAME.EXE"},
        {{"--codepage", "1252"}, "?NAME.EXE"},
        {{"--codepage", "850", "--codepage", "866"}, "\xd0\xadNAME.EXE"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = c.words;
        words.insert(words.end(), {"-i", img, "C:\\"});
        SCOPED_TRACE(c.shown);
        auto r = RunIn("C.UTF-8", "", words);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "\nScanning : C:\\" + c.shown + "\nFound strain of W95.MTX !\n")) << r.out;
    }
}

TEST_F(ImageNames, AnUnknownCodePageIsRefusedBeforeAnythingIsRead) {
    std::string img = t_ / "none.img";  // never made: nothing is opened
    struct Case {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{"--codepage", "851", "-i", img, "C:\\"},
         "zapworm: --codepage 851: not a code page this tool knows (437, 850, 852, 866, 1252)\n"},
        {{"-i", img, "--codepage=utf8", "C:\\"},
         "zapworm: --codepage utf8: not a code page this tool knows (437, 850, 852, 866, 1252)\n"},
        {{"--codepage", "\x1b[2J", "C:\\"},
         "zapworm: --codepage ?[2J: not a code page this tool knows (437, 850, 852, 866, 1252)\n"},
        {{"-i", img, "C:\\", "--codepage"}, "zapworm: --codepage needs a code page (437, 850, 852, 866, 1252)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        auto r = RunIn("C.UTF-8", "", c.words);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// ASCII names on an image, and a host tree's names, are shown the same in
// every locale and with every page.
TEST_F(ImageNames, AsciiImagesAndHostTreesShowTheSameWhateverThePageAndLocale) {
    std::string img = t_ / "ascii.img";
    ASSERT_TRUE(fatimg::MakeVolume(img, 16, 16384, "ASCII"));
    fatimg::Vol v{img, 0};
    ASSERT_TRUE(fatimg::Put(v, "::/WINDOWS/CALC.EXE", f_.host));
    ASSERT_TRUE(fatimg::Put(v, "::/Program Files/Net Check.exe", f_.back));
    std::string tree = t_ / "tree";
    zwtest::WriteFile(tree + "/WINDOWS/CALC.EXE", f_.host);
    zwtest::WriteFile(tree + "/caf\xc3\xa9/\xc3\xa9t\xc3\xa9.exe", f_.host);
    for (const std::string& target : {std::string("-i"), tree}) {
        std::vector<std::string> base =
            target == "-i" ? std::vector<std::string>{"-i", img, "C:\\"} : std::vector<std::string>{tree};
        auto first = RunIn("", "", base);
        EXPECT_EQ(first.status, 1) << first.out << first.err;
        EXPECT_TRUE(Has(first.out, "Found strain of W95.MTX !")) << first.out;
        for (const char* locale : {"C", "C.UTF-8"}) {
            for (int page : kPages) {
                std::vector<std::string> words = base;
                words.insert(words.begin(), "--codepage=" + std::to_string(page));
                SCOPED_TRACE(std::string(locale) + " " + words[0] + " " + words[1]);
                auto r = RunIn(locale, "", words);
                EXPECT_EQ(r.status, first.status);
                EXPECT_EQ(r.out, first.out);
                EXPECT_EQ(r.err, first.err);
            }
        }
    }
}

}  // namespace
