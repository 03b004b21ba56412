// What the FAT drive lists, compared with what mtools reads from the same
// volume: names, their order, and their attributes.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/test/fake.h"
#include "tests/support/fatimages.h"
#include "tests/support/imagemount.h"

using fatimg::Bytes;

namespace {

struct Listed {
    std::string name;  // "BASE.EXT"
    bool dir;
    bool operator==(const Listed& o) const { return name == o.name && dir == o.dir; }
};

std::string Upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string Trim(const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); }

// The 8.3 names of "mdir -a", in its order ("." and ".." left out). mdir
// shows a name with NT lower-case flags in lower case; DOS shows the stored
// upper-case bytes.
std::vector<Listed> MdirNames(const fatimg::Vol& v, const std::string& dir) {
    std::vector<Listed> out;
    static const std::regex line("^(.{8}) (.{3}) +(<DIR>|[0-9]+) +[0-9]{4}-[0-9]{2}-[0-9]{2}.*");
    std::string text = fatimg::Mdir(v, dir);
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string l = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        std::smatch m;
        if (!std::regex_match(l, m, line)) continue;
        std::string base = Trim(m[1]), ext = Trim(m[2]);
        if (base == "." || base == "..") continue;
        out.push_back(Listed{Upper(ext.empty() ? base : base + "." + ext), m[3] == "<DIR>"});
    }
    return out;
}

// The attribute byte mattrib reports (A, S, H, R columns) and mdir's
// directory mark.
int MattribOf(const fatimg::Vol& v, const std::string& path, bool dir) {
    std::string out;
    fatimg::Sh("mattrib -i " + fatimg::Q(v.Where()) + " " + fatimg::Q(path), &out);
    std::string cols = out.substr(0, std::min<size_t>(out.size(), 12));
    int a = dir ? FA_DIREC : 0;
    if (cols.find('A') != std::string::npos) a |= FA_ARCH;
    if (cols.find('S') != std::string::npos) a |= FA_SYSTEM;
    if (cols.find('H') != std::string::npos) a |= FA_HIDDEN;
    if (cols.find('R') != std::string::npos) a |= FA_RDONLY;
    return a;
}

class FatListing : public ::testing::Test {
  protected:
    void TearDown() override {
        image_unmount();
        dos_use_fake();
    }
    zwtest::TempDir tmp;
};

TEST_F(FatListing, SearchesShowWhatMtoolsShowsInDirectoryOrder) {
    const std::string img = tmp / "v.img";
    ASSERT_TRUE(fatimg::MakeVolume(img, 12, 1440, "LISTING"));
    fatimg::Vol v{img};
    ASSERT_TRUE(fatimg::Mmd(v, "::/WINDOWS/SYSTEM"));
    // Enough long names to carry the directory over several sectors and
    // clusters, deleted entries among them, every attribute.
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(fatimg::Put(v, "::/WINDOWS/Long Program Name " + std::to_string(i) + ".exe", Bytes(i + 1, 1)));
    for (const char* n : {"readme.txt", "HIDDEN.SYS", "SYSTEM.DAT", "RDONLY.TXT", "ALL.BIN", "NOEXT", "DEL1.TXT",
                          "DEL2.TXT", "Gone with a long name.txt"})
        ASSERT_TRUE(fatimg::Put(v, std::string("::/WINDOWS/") + n, Bytes{1, 2, 3}));
    ASSERT_TRUE(fatimg::Mattrib(v, "+h", "::/WINDOWS/HIDDEN.SYS"));
    ASSERT_TRUE(fatimg::Mattrib(v, "+s", "::/WINDOWS/SYSTEM.DAT"));
    ASSERT_TRUE(fatimg::Mattrib(v, "+r", "::/WINDOWS/RDONLY.TXT"));
    ASSERT_TRUE(fatimg::Mattrib(v, "+r +h +s -a", "::/WINDOWS/ALL.BIN"));
    ASSERT_TRUE(fatimg::Mattrib(v, "+s", "::/WINDOWS/SYSTEM"));
    ASSERT_TRUE(fatimg::Mdel(v, "::/WINDOWS/DEL1.TXT"));
    ASSERT_TRUE(fatimg::Mdel(v, "::/WINDOWS/Gone with a long name.txt"));
    ASSERT_TRUE(fatimg::Mdel(v, "::/WINDOWS/LONGPR~3.EXE"));
    ASSERT_TRUE(fatimg::Put(v, "::/WINDOWS/LATE.TXT", Bytes{9}));  // may take a freed slot

    std::string why;
    ASSERT_EQ(image_mount(img.c_str(), false, &why), 0) << why;
    for (const char* dir : {"::/", "::/WINDOWS", "::/WINDOWS/SYSTEM"}) {
        SCOPED_TRACE(dir);
        std::vector<Listed> want = MdirNames(v, dir);
        std::vector<Listed> got;
        std::string mask = std::string("C:") + (dir + 2) + (std::string(dir) == "::/" ? "*.*" : "/*.*");
        FIND_DATA ff;
        for (int rc = dos_findfirst(mask.c_str(), &ff, 0x37); rc == 0; rc = dos_findnext(&ff)) {
            got.push_back(Listed{ff.name, (ff.attrib & FA_DIREC) != 0});
            std::string dos = std::string(dir) + (std::string(dir) == "::/" ? "" : "/") + ff.name;
            std::string path = "C:" + dos.substr(2);
            EXPECT_EQ(dos_getattr(path.c_str()), MattribOf(v, dos, got.back().dir)) << ff.name;
        }
        EXPECT_EQ(got, want);
    }
    // A spot check that mdir itself was read right.
    auto names = MdirNames(v, "::/WINDOWS");
    ASSERT_EQ(names.size(), 1u + 29 + 7 + 1);  // SYSTEM, the long names, the short ones, LATE.TXT
    EXPECT_EQ(names[0].name, "SYSTEM");
    EXPECT_EQ(names[1].name, "LONGPR~1.EXE");
    // Hidden and system entries need their mask bits.
    FIND_DATA ff;
    std::vector<std::string> plain;
    for (int rc = dos_findfirst("C:\\WINDOWS\\*.*", &ff, 0x00); rc == 0; rc = dos_findnext(&ff))
        plain.push_back(ff.name);
    for (const char* hidden : {"HIDDEN.SYS", "SYSTEM.DAT", "ALL.BIN", "SYSTEM"})
        EXPECT_EQ(std::count(plain.begin(), plain.end(), hidden), 0) << hidden;
    EXPECT_EQ(std::count(plain.begin(), plain.end(), "RDONLY.TXT"), 1);
    EXPECT_EQ(std::count(plain.begin(), plain.end(), "DEL1.TXT"), 0);
}

}  // namespace
