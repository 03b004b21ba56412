// What a run writes beside a disk: the report's own file (never a link,
// never a file of another user's, made 0600), every output checked against
// the disks and trees of the run before anything is opened for writing, and
// the report's hashes, which never change which file a name stands for.
// The real binary, end to end.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hash/sha256.h"
#include "tests/support/couser.h"
#include "tests/support/fatimages.h"
#include "tests/support/pe_builder.h"
#include "tests/support/testutil.h"

using nlohmann::json;
using zwtest::Binary;
using zwtest::Bytes;
using zwtest::Has;
using zwtest::TempDir;

namespace {

using Words = std::vector<std::string>;

zwtest::RunResult RunIn(const std::string& cwd, const Words& words, const std::string& binary = Binary()) {
    Words argv{binary};
    argv.insert(argv.end(), words.begin(), words.end());
    return zwtest::Run(argv, true, cwd);
}

Bytes Content(const std::string& path) {
    Bytes b;
    zwtest::ReadFile(path, &b);
    return b;
}

long Lines(const std::string& text) {
    long n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

std::vector<json> Records(const std::string& path) {
    std::vector<json> recs;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) recs.push_back(json::parse(line));
    return recs;
}

const Bytes kSecret = {'r', 'o', 'o', 't', ' ', 'o', 'n', 'l', 'y', '\n'};

// What stands at the report's name before the run; each is refused, with
// status 2, one line on stderr, before anything is scanned, and what the
// name leads to keeps its bytes.
TEST(ReportFile, ALinkASpecialFileOrAFileWithOtherLinksIsRefusedAndKeepsItsBytes) {
    TempDir t;
    zwtest::WriteFile(t / "d/HOST.EXE", zwtest::Forms().host);
    zwtest::WriteFile(t / "secret", kSecret);
    ASSERT_EQ(chmod((t / "secret").c_str(), 0600), 0);
    struct Case {
        const char* what;
        void (*plant)(const TempDir& t);
        const char* says;
    } cases[] = {
        {"a link to a root-only file",
         [](const TempDir& d) { ASSERT_EQ(symlink((d / "secret").c_str(), (d / "r.jsonl").c_str()), 0); },
         "symbolic link"},
        {"a dangling link",
         [](const TempDir& d) { ASSERT_EQ(symlink((d / "gone").c_str(), (d / "r.jsonl").c_str()), 0); },
         "symbolic link"},
        {"a second name of a root-only file",
         [](const TempDir& d) { ASSERT_EQ(link((d / "secret").c_str(), (d / "r.jsonl").c_str()), 0); }, "other links"},
        {"a FIFO", [](const TempDir& d) { ASSERT_EQ(mkfifo((d / "r.jsonl").c_str(), 0600), 0); }, "regular file"},
        {"a folder", [](const TempDir& d) { ASSERT_EQ(mkdir((d / "r.jsonl").c_str(), 0700), 0); }, "regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant(t);
        auto r = RunIn(t.path, {"d", "--report", "r.jsonl"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(Lines(r.err), 1) << r.err;
        EXPECT_TRUE(Has(r.err, "zapworm: r.jsonl: the report cannot be written: ")) << r.err;
        EXPECT_TRUE(Has(r.err, c.says)) << r.err;
        EXPECT_EQ(Content(t / "secret"), kSecret);
        struct stat st;
        ASSERT_EQ(lstat((t / "r.jsonl").c_str(), &st), 0);
        if (S_ISDIR(st.st_mode))
            rmdir((t / "r.jsonl").c_str());
        else
            unlink((t / "r.jsonl").c_str());
    }
    // The same through the standard output's own name.
    auto r = RunIn(t.path, {"d", "--report", "/dev/stdout"});
    EXPECT_EQ(r.status, 2) << r.err;
}

// A report is made 0600 by the running user; a file of the user's own is
// taken, cut to the report and given that mode; one another user owns is not.
TEST(ReportFile, ANewReportIsMade0600AndAnotherUsersFileIsNeverTaken) {
    TempDir t;
    zwtest::WriteFile(t / "d/HOST.EXE", zwtest::Forms().host);
    umask(0);
    auto r = RunIn(t.path, {"d", "--report", "new.jsonl"});
    umask(022);
    ASSERT_EQ(r.status, 1) << r.err;
    struct stat st;
    ASSERT_EQ(stat((t / "new.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    // An older report of ours, longer than the new one: cut, not overwritten in part.
    zwtest::WriteFile(t / "old.jsonl", Bytes(100000, 'x'));
    ASSERT_EQ(chmod((t / "old.jsonl").c_str(), 0644), 0);
    r = RunIn(t.path, {"d", "--report", "old.jsonl"});
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Content(t / "old.jsonl").size(), Content(t / "new.jsonl").size());
    EXPECT_EQ(Records(t / "old.jsonl").back()["type"], "summary");
    ASSERT_EQ(stat((t / "old.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    if (!zwtest::TheCoUser()) GTEST_SKIP() << "no co-user";
    // A co-user's folder, and the co-user's own file in it.
    ASSERT_EQ(chmod(t.path.c_str(), 0755), 0);
    zwtest::MakeDirs(t / "co/case");
    ASSERT_TRUE(zwtest::GiveToCoUser(t / "co"));
    ASSERT_TRUE(zwtest::GiveToCoUser(t / "co/case"));
    ASSERT_EQ(zwtest::AsCoUser([&] {
                  zwtest::WriteFile(t / "co/case/theirs.jsonl", kSecret);
                  return symlink((t / "secret").c_str(), (t / "co/case/report.jsonl").c_str()) == 0 ? 0 : 1;
              }),
              0);
    zwtest::WriteFile(t / "secret", kSecret);
    ASSERT_EQ(chmod((t / "secret").c_str(), 0600), 0);
    for (const char* name : {"co/case/theirs.jsonl", "co/case/report.jsonl"}) {
        SCOPED_TRACE(name);
        r = RunIn(t.path, {"d", "--report", name});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(Lines(r.err), 1) << r.err;
        EXPECT_EQ(Content(t / "co/case/theirs.jsonl"), kSecret);
        EXPECT_EQ(Content(t / "secret"), kSecret);
    }
    // A new name in the co-user's folder is made, and is root's, 0600.
    r = RunIn(t.path, {"d", "--report", "co/case/fresh.jsonl"});
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_EQ(lstat((t / "co/case/fresh.jsonl").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Each output of the run named where the run reads: a disk (by another
// name too, or in a folder of disks), the undo file a restore reads, a file
// or a new name inside a scanned host tree (through a link to it, or typed
// by 8.3 names). Refused with status 2 and one line before anything is
// opened for writing: no disk or file changes, no name is made.
TEST(Outputs, AnOutputOnADiskOrInsideAScannedTreeIsRefusedBeforeAnythingIsWritten) {
    TempDir t;
    zwtest::Forms f;
    const std::string img = t / "RR.img";
    ASSERT_TRUE(fatimg::MakeVolume(img, 12, 1440));
    ASSERT_TRUE(fatimg::Put(fatimg::Vol{img, 0}, "::/HOST.EXE", f.host));
    ASSERT_EQ(link(img.c_str(), (t / "again.img").c_str()), 0);
    zwtest::MakeDirs(t / "shelf");
    ASSERT_TRUE(fatimg::MakeVolume(t / "shelf/a.img", 12, 1440));
    ASSERT_TRUE(fatimg::MakeVolume(t / "shelf/b.img", 12, 1440));
    zwtest::WriteFile(t / "u.undo", kSecret);
    zwtest::WriteFile(t / "T/SUB/HOST.EXE", f.host);
    zwtest::WriteFile(t / "T/Long Folder/BACK.EXE", f.back);
    ASSERT_EQ(symlink((t / "T").c_str(), (t / "via").c_str()), 0);
    // The tree again under a bind mount: another path, the same folders.
    zwtest::MakeDirs(t / "bound");
    struct Unmount {
        std::string at;
        ~Unmount() {
            if (!at.empty()) umount2(at.c_str(), MNT_DETACH);
        }
    } bound;
    if (mount((t / "T").c_str(), (t / "bound").c_str(), nullptr, MS_BIND, nullptr) == 0) bound.at = t / "bound";
    const std::string state = fatimg::Sha256(img) + fatimg::Sha256(t / "shelf/b.img") +
                              fatimg::Sha256(t / "T/SUB/HOST.EXE") + fatimg::Sha256(t / "u.undo");
    struct Case {
        Words words;
        std::string says;
    } cases[] = {
        {{"-i", "RR.img", "--report", "RR.img"},
         "zapworm: RR.img: the report cannot be written: it is the disk itself"},
        {{"-i", "RR.img", "--report", "again.img"}, "again.img: the report cannot be written: it is the disk RR.img"},
        {{"-i", "RR.img", "--list", "--report", "RR.img"}, "it is the disk itself"},
        {{"-i", "shelf", "--report", "shelf/b.img"}, "shelf/b.img: the report cannot be written: it is the disk"},
        {{"-i", "RR.img", "/REPAIR", "--undo", "RR.img"}, "RR.img: the undo file cannot be written: it is the disk"},
        {{"--restore", "u.undo", "-i", "RR.img", "--report", "u.undo"}, "it is u.undo, which the run reads"},
        {{"T", "--report", "T/SUB/r.jsonl"}, "T/SUB/r.jsonl: the report cannot be written: it lies inside T"},
        {{"T/SUB/HOST.EXE", "--report", "T/SUB/HOST.EXE"}, "it lies inside T/SUB"},
        {{"T", "--report", "via/r.jsonl"}, "via/r.jsonl: the report cannot be written: it lies inside T"},
        {{"t\\sub\\*.EXE", "--report", "T/SUB/x.jsonl"}, "it lies inside"},
        {{"T\\LONGFO~1", "--report", "T/Long Folder/r.jsonl"}, "it lies inside"},
        {{"T", "/REPAIR", "--backup", "via/SUB/BK"}, "via/SUB/BK: the backup cannot be written: it lies inside T"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    if (!bound.at.empty())
        all.push_back({{"T", "--report", "bound/SUB/r.jsonl"}, "it lies inside T, which the run scans"});
    for (const Case& c : all) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        auto r = RunIn(t.path, c.words);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(Lines(r.err), 1) << r.err;
        EXPECT_EQ(r.err.rfind("zapworm: ", 0), 0u) << r.err;
        EXPECT_TRUE(Has(r.err, c.says)) << r.err;
    }
    EXPECT_EQ(fatimg::Sha256(img) + fatimg::Sha256(t / "shelf/b.img") + fatimg::Sha256(t / "T/SUB/HOST.EXE") +
                  fatimg::Sha256(t / "u.undo"),
              state);
    for (const char* made : {"T/SUB/r.jsonl", "T/SUB/x.jsonl", "T/Long Folder/r.jsonl", "T/SUB/BK"})
        EXPECT_NE(access((t / made).c_str(), F_OK), 0) << made;

    // Beside the disk and beside the tree, the same runs write their
    // report; so does a run whose path names nothing (a typo scans nothing).
    const std::pair<Words, int> clear[] = {
        {{"-i", "RR.img", "--report", "r.jsonl"}, 1},
        {{"T/SUB", "--report", "T/r.jsonl"}, 1},
        {{"NOSUCH.EXE", "--report", "typo.jsonl"}, 2},
        // A file target has the walk take its one name: a report of
        // another name beside it is never read.
        {{"T/SUB/HOST.EXE", "--report", "T/SUB/r.jsonl"}, 1},
    };
    for (const auto& [w, status] : clear) {
        SCOPED_TRACE(testing::PrintToString(w));
        auto r = RunIn(t.path, w);
        EXPECT_EQ(r.status, status) << r.err;
        EXPECT_EQ(Records(t / w.back()).back()["type"], "summary");
    }
}

std::string Sha(const Bytes& b) {
    SHA256_CTX c;
    sha256_init(&c);
    sha256_update(&c, b.data(), b.size());
    return sha256_hex(&c);
}

// Another user's file renamed over the scanned one right after the scan
// (before the next open of its name: the report's hash once, the repair's
// open now), with and without the report, the backup and the dry run. The
// file put there is never written nor renamed, and the report's hash is of
// the file that was scanned.
TEST(Outputs, AFileSwappedInBetweenTheScanAndTheRepairIsNeverWritten) {
    zwtest::Forms f;
    zwtest::Decryptor other;
    other.keys[0] = 0x0BADF00Du;
    const Bytes theirs = zwtest::InfectedHost(other);
    ASSERT_NE(theirs, f.host);
    const Words kOptions[] = {
        {},
        {"--report", "r.jsonl"},
        {"--backup", "bk"},
        {"--dry-run"},
        {"--report", "r.jsonl", "--backup", "bk"},
        {"--report", "r.jsonl", "--dry-run"},
    };
    for (const Words& options : kOptions) {
        SCOPED_TRACE(testing::PrintToString(options));
        TempDir t;
        zwtest::WriteFile(t / "D/HOST.EXE", f.host);
        zwtest::WriteFile(t / "theirs", theirs);
        Words argv{"/usr/bin/env",
                   "ZW_TEST_SWAP_OPEN=D\\HOST.EXE",
                   "ZW_TEST_SWAP_AT=3",  // the walk's peek, the scan, then the next
                   "ZW_TEST_SWAP_FROM=" + t / "theirs",
                   "ZW_TEST_SWAP_TO=" + t / "D/HOST.EXE",
                   zwtest::TestBinary(),
                   "D",
                   "/REPAIR"};
        argv.insert(argv.end(), options.begin(), options.end());
        auto r = zwtest::Run(argv, true, t.path);
        EXPECT_EQ(access((t / "theirs").c_str(), F_OK), -1) << "not swapped: " << r.err;
        EXPECT_EQ(Content(t / "D/HOST.EXE"), theirs) << r.out << r.err;
        EXPECT_EQ(zwtest::RegularFilesIn(t / "D"), Words{"HOST.EXE"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "Unable to open file..")) << r.out;
        if (options.empty() || options[0] != "--report") continue;
        const json file = Records(t / "r.jsonl").at(1);
        EXPECT_EQ(file["sha256_before"], Sha(f.host));
        EXPECT_EQ(file["size_before"], f.host.size());
    }
}

// A block device given with -i, whose file system is mounted: a report
// named inside that mount would be written onto the disk being read. (An
// ext2 file system: whichever the kernel here mounts; the check comes
// before the disk is read at all.)
TEST(Outputs, AnOutputInAFileSystemMountedFromADiskOfTheRunIsRefused) {
    zwtest::LoopDevices loops;
    TempDir t;
    zwtest::WriteFile(t / "disk.img", Bytes(4 << 20, 0));
    if (fatimg::Sh("mkfs.ext2 -q -F " + fatimg::Q(t / "disk.img")) != 0) GTEST_SKIP() << "no mkfs.ext2 here";
    std::string dev;
    if (fatimg::Sh("losetup -f --show " + fatimg::Q(t / "disk.img"), &dev) != 0 || dev.rfind("/dev/", 0) != 0)
        GTEST_SKIP() << "no loop device can be attached here";
    while (!dev.empty() && dev.back() == '\n') dev.pop_back();
    struct Detach {
        std::string dev, at;
        ~Detach() {
            if (!at.empty()) umount2(at.c_str(), MNT_DETACH);
            fatimg::Sh("losetup -d " + fatimg::Q(dev));
        }
    } detach{dev, ""};
    zwtest::MakeDirs(t / "mnt");
    if (mount(dev.c_str(), (t / "mnt").c_str(), "ext2", MS_NOSUID | MS_NODEV, nullptr) != 0)
        GTEST_SKIP() << "no file system can be mounted from a loop device here";
    detach.at = t / "mnt";
    auto r = RunIn(t.path, {"-i", dev, "--report", "mnt/r.jsonl"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zapworm: mnt/r.jsonl: the report cannot be written: it lies on the disk " + dev +
                         ", in a file system mounted from it\n");
    EXPECT_NE(access((t / "mnt/r.jsonl").c_str(), F_OK), 0);
}

}  // namespace
