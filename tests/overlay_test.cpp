// The dry run's layer over a host tree, through the drive's services: what
// it answers after each kind of change, the host's rules it keeps, and the
// host tree left as it was.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/backend/backend.h"
#include "platform/dos.h"
#include "tests/support/testutil.h"

using zwtest::Bytes;
using zwtest::TempDir;

namespace {

std::string Dos(const TempDir& t, const std::string& rel) {
    std::string p = t.path + "/" + rel;
    for (char& c : p)
        if (c == '/') c = '\\';
    return p;
}

std::vector<std::string> Names(const TempDir& t) {
    std::vector<std::string> names;
    FIND_DATA f;
    for (int rc = dos_findfirst((Dos(t, "*.*")).c_str(), &f, 0x27); rc == 0; rc = dos_findnext(&f))
        names.push_back(f.name);
    dos_findclose(&f);
    return names;
}

}  // namespace

TEST(Overlay, AnswersAsTheHostWouldAfterEachChangeAndLeavesTheHostAsItWas) {
    TempDir t;
    zwtest::WriteFile(t / "A.EXE", {'a', 'a', 'a', 'a'});
    zwtest::WriteFile(t / "B.EXE", {'b'});
    zwtest::WriteFile(t / "C.VXE", {'c'});
    zwtest::WriteFile(t / "RO.EXE", {'r'});
    chmod((t / "RO.EXE").c_str(), 0444);
    HOST_FS host;
    OVERLAY_PTR layer(overlay_new(host_backend(&host)));
    DRIVE_PTR drive = drive_mount(overlay_backend(layer.get()));
    // A write is read back, through a new handle too; the length cut.
    int h = dos_open_rw(Dos(t, "A.EXE").c_str());
    ASSERT_GE(h, 5);
    ASSERT_EQ(dos_write(h, "XY", 2), 2);
    ASSERT_EQ(dos_chsize(h, 3), 0);
    dos_close(h);
    EXPECT_EQ(zwtest::DosContent(Dos(t, "A.EXE")), (Bytes{'X', 'Y', 'a'}));
    // A read-only file: not written, not deleted, until its attribute is cleared.
    EXPECT_EQ(dos_getattr(Dos(t, "RO.EXE").c_str()) & FA_RDONLY, FA_RDONLY);
    EXPECT_LT(dos_open_rw(Dos(t, "RO.EXE").c_str()), 0);
    EXPECT_NE(dos_unlink(Dos(t, "RO.EXE").c_str()), 0);
    ASSERT_EQ(dos_setattr(Dos(t, "RO.EXE").c_str(), FA_ARCH), 0);
    EXPECT_EQ(dos_getattr(Dos(t, "RO.EXE").c_str()), FA_ARCH);
    EXPECT_EQ(dos_unlink(Dos(t, "RO.EXE").c_str()), 0);
    // A rename never replaces an entry of the host's or the layer's.
    EXPECT_NE(dos_rename(Dos(t, "B.EXE").c_str(), Dos(t, "C.VXE").c_str()), 0);
    ASSERT_EQ(dos_rename(Dos(t, "A.EXE").c_str(), Dos(t, "A.VXE").c_str()), 0);
    EXPECT_NE(dos_rename(Dos(t, "B.EXE").c_str(), Dos(t, "A.VXE").c_str()), 0);
    EXPECT_EQ(zwtest::DosContent(Dos(t, "A.VXE")), (Bytes{'X', 'Y', 'a'}));
    // A name freed by a deletion may be taken.
    ASSERT_EQ(dos_unlink(Dos(t, "C.VXE").c_str()), 0);
    ASSERT_EQ(dos_rename(Dos(t, "B.EXE").c_str(), Dos(t, "C.VXE").c_str()), 0);
    EXPECT_EQ(zwtest::DosContent(Dos(t, "C.VXE")), (Bytes{'b'}));
    EXPECT_EQ(Names(t), (std::vector<std::string>{"A.VXE", "C.VXE"}));
    // A new drive over the same layer lists it afresh, the same.
    drive = drive_mount(overlay_backend(layer.get()));
    EXPECT_EQ(Names(t), (std::vector<std::string>{"A.VXE", "C.VXE"}));
    // The host has seen none of it.
    dos_use_host();
    EXPECT_EQ(zwtest::RegularFilesIn(t.path), (std::vector<std::string>{"A.EXE", "B.EXE", "C.VXE", "RO.EXE"}));
    Bytes a;
    ASSERT_TRUE(zwtest::ReadFile(t / "A.EXE", &a));
    EXPECT_EQ(a, (Bytes{'a', 'a', 'a', 'a'}));
    struct stat st;
    ASSERT_EQ(stat((t / "RO.EXE").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
}
