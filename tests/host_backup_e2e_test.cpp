// A host tree's dry run (--dry-run), its backup (--backup DIR) and the
// restore (--restore DIR): the real binary, end to end, on a tree with
// every form a repair meets.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hash/sha256.h"
#include "tests/support/couser.h"
#include "tests/support/pe_builder.h"
#include "tests/support/testutil.h"

using nlohmann::json;
using zwtest::Binary;
using zwtest::Bytes;
using zwtest::Has;
using zwtest::RunResult;
using zwtest::TempDir;
using zwtest::TestBinary;

namespace {

// The demo tree (a repairable host, an unrepairable one, components, the
// patched library, a read-only and a hidden file) and, beside it: a
// read-only host with a kept attribute byte and another owner, a program
// whose quarantine name an older infected copy bears, and one whose
// quarantine name is the user's own file.
void MakeTree(const std::string& dir) {
    zwtest::WriteDemoTree(dir);
    zwtest::Forms f;
    zwtest::Decryptor high;
    high.start = 960;  // beyond the repair's reach: quarantined
    const Bytes unrepairable = zwtest::InfectedHost(high);
    zwtest::WriteFile(dir + "/RO/HOST.EXE", f.host);
    zwtest::SetDosAttrib(dir + "/RO/HOST.EXE", 0x21);
    ASSERT_EQ(chown((dir + "/RO/HOST.EXE").c_str(), 1234, 5678), 0);
    chmod((dir + "/RO/HOST.EXE").c_str(), 0444);
    zwtest::WriteFile(dir + "/Q/OLD.EXE", unrepairable);
    zwtest::WriteFile(dir + "/Q/OLD.VXE", unrepairable);
    zwtest::WriteFile(dir + "/Q/MINE.EXE", unrepairable);
    zwtest::WriteFile(dir + "/Q/MINE.VXE", f.clean);
    // Every quarantine name of FULL.EXE is taken: it cannot be renamed.
    zwtest::WriteFile(dir + "/Q/FULL.EXE", unrepairable);
    zwtest::WriteFile(dir + "/Q/FULL.VXE", f.clean);
    for (char n = '0'; n <= '9'; ++n) zwtest::WriteFile(dir + "/Q/FULL.VX" + n, Bytes{static_cast<uint8_t>(n)});
    zwtest::WriteFile(dir + "/Q/BACK.EXE", f.back);
}

std::string Sha(const Bytes& b) {
    SHA256_CTX c;
    sha256_init(&c);
    sha256_update(&c, b.data(), b.size());
    return sha256_hex(&c);
}

// Every entry below dir: its path, kind, mode, owner, size, bytes' hash and
// DOS attribute byte, one line each, sorted. Equal states are equal trees.
std::string State(const std::string& dir) {
    // %P prints each path without the starting folder, so trees in different places can be
    // compared. -mindepth 1 leaves out the folder itself. The doubled backslash hands find a \n to
    // interpret itself.
    RunResult r = zwtest::Run({"/usr/bin/find", dir, "-mindepth", "1", "-printf", "%P\\n"});
    std::istringstream in(r.out);
    // find lists entries in directory order, which a rename or a copy can alter; the map sorts
    // them by path so that only real differences count.
    std::map<std::string, std::string> lines;
    std::string rel;
    while (std::getline(in, rel)) {
        const std::string p = dir + "/" + rel;
        struct stat st;
        // lstat describes a symbolic link itself and not what it points to.
        if (lstat(p.c_str(), &st) != 0) continue;
        std::ostringstream line;
        // The octal mode holds the file type bits as well, so kind and permissions are one number:
        // RO/HOST.EXE begins "100444 1234:5678".
        line << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid;
        if (S_ISREG(st.st_mode)) {
            Bytes b;
            zwtest::ReadFile(p, &b);
            // The time is compared to the nanosecond, but for regular files alone. A folder's time
            // moves whenever a name in it is changed, so it would differ even after a restore that
            // gave everything back.
            line << " " << b.size() << " " << Sha(b) << " mtime " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
        }
        char attr[64];
        ssize_t n = lgetxattr(p.c_str(), "user.DOSATTRIB", attr, sizeof attr);
        // The value comes without a terminating null, hence the explicit length. A file with no
        // attribute gets no "attr" text at all, so having none and having an empty one are told
        // apart.
        if (n >= 0) line << " attr " << std::string(attr, static_cast<size_t>(n));
        lines[rel] = line.str();
    }
    std::string out;
    for (const auto& [k, v] : lines) out += k + " " + v + "\n";
    return out;
}

// The verdict and outcome lines of a screen, a dry run's words put as a
// real run says them.
std::string Outcomes(std::string screen) {
    const std::pair<const char*, const char*> words[] = {
        {"  Would be removed", "  Removed"},
        {"  Would be renamed to ", "  Renamed to "},
        {"  Would be deleted", "  Deleted"},
        {"  Would be unable to delete", "  Unable to delete"},
        {"  Would be unable to rename", "  Unable to rename"},
        {"  Repair would fail", "  Repair failed"},
    };
    // Replaces every occurrence, not just the first. The search ends because no replacement
    // contains the words it replaces: "  Would be removed" becomes "  Removed", which is not found
    // again.
    for (const auto& [from, to] : words)
        for (size_t at; (at = screen.find(from)) != std::string::npos;) screen.replace(at, std::strlen(from), to);
    std::istringstream in(screen);
    std::string line, out;
    // Only the lines about single files are kept. The rest of the screen, such as the closing
    // words of a dry run, may differ between the two runs without their outcomes differing.
    while (std::getline(in, line))
        if (line.rfind("Found", 0) == 0 || line.rfind("Scanning : ", 0) == 0 || Has(line, "Unable")) out += line + "\n";
    return out;
}

// The file records of a report: what became of each file.
std::string FileRecords(const std::string& path) {
    std::ifstream in(path);
    std::string line, out;
    while (std::getline(in, line)) {
        json j = json::parse(line);
        // A report also holds records of other types; they are passed over because only the fate
        // of the files is compared.
        if (j["type"] != "file") continue;
        // dump writes each value as JSON, so text keeps its quotes and an absent new name reads as
        // null. That is why a caller looks for "removed" with the quotes around it.
        out += j["path"].dump() + " " + j["action"].dump() + " " + j["steps"].dump() + " " + j["new_path"].dump() +
               " " + j["sha256_after"].dump() + "\n";
    }
    return out;
}

// The working folder is set so that the tree can be named simply T. Two runs on trees in different
// places then print and report the same paths, and their output can be compared directly.
RunResult RunIn(const std::string& cwd, std::vector<std::string> words) {
    words.insert(words.begin(), Binary());
    return zwtest::Run(words, false, cwd);
}

// A tree T in a folder of its own, and its state before anything ran.
struct Scene {
    // Members are initialised in the order they are declared, and root and tree are built from t,
    // so this order must stay. The constructor's body runs last, when all the paths are set.
    TempDir t;
    std::string root = t / "a";
    std::string tree = root + "/T";
    std::string before;
    Scene() {
        MakeTree(tree);
        before = State(tree);
    }
};

}  // namespace

TEST(HostDryRun, SaysAndReportsWhatARealRunOnACopyDoesAndChangesNothing) {
    Scene s;
    const std::string copy = s.t / "b";
    zwtest::MakeDirs(copy);
    ASSERT_EQ(zwtest::Run({"/bin/cp", "-a", s.tree, copy + "/T"}).status, 0);
    RunResult dry = RunIn(s.root, {"T", "/REPAIR", "--dry-run", "--report", s.t / "dry.jsonl"});
    RunResult real = RunIn(copy, {"T", "/REPAIR", "--report", s.t / "real.jsonl"});
    EXPECT_EQ(dry.status, real.status);
    EXPECT_EQ(Outcomes(dry.out), Outcomes(real.out));
    EXPECT_TRUE(Has(dry.out, "Would be renamed to OLD.VX0")) << dry.out;
    EXPECT_TRUE(Has(dry.out, "Would be renamed to MINE.VX0")) << dry.out;
    EXPECT_TRUE(Has(dry.out, "Would be unable to rename")) << dry.out;
    EXPECT_TRUE(Has(dry.out, "Nothing was changed: this was a dry run.")) << dry.out;
    EXPECT_EQ(FileRecords(s.t / "dry.jsonl"), FileRecords(s.t / "real.jsonl"));
    EXPECT_TRUE(Has(FileRecords(s.t / "dry.jsonl"), "\"removed\""));
    EXPECT_EQ(State(s.tree), s.before);
    EXPECT_NE(State(copy + "/T"), s.before);
}

TEST(HostDryRun, NothingIsOpenedForWritingRenamedRemovedOrChmodded) {
    if (zwtest::Run({"/usr/bin/strace", "-V"}).status != 0)
        GTEST_SKIP() << "strace is not installed (scripts/deps.sh installs it)";
    Scene s;
    // A read-only program's attribute too, cleared and set back in memory.
    for (const char* option : {"--dry-run", "--repair-read-only"}) {
        SCOPED_TRACE(option);
        const std::string trace = s.t / "trace.txt";
        RunResult r =
            zwtest::Run({"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-f", "-o", trace, "-e",
                         "trace=openat,openat2,open,creat,rename,renameat,renameat2,unlink,unlinkat,link,linkat,chmod,"
                         "fchmod,fchmodat,chown,fchown,fchownat,setxattr,fsetxattr,lsetxattr,removexattr,"
                         "fremovexattr,truncate,ftruncate,mkdir,mkdirat,utimensat",
                         Binary(), "T", "/REPAIR", "--dry-run", option},
                        false, s.root);
        EXPECT_EQ(r.status, 1) << r.err;
        std::ifstream in(trace);
        std::string line, writes;
        long opens = 0;
        while (std::getline(in, line)) {
            if (Has(line, "open")) ++opens;
            if (Has(line, "+++") || Has(line, "---") || Has(line, "resumed>")) continue;
            const bool open = Has(line, "open");
            if (!open || Has(line, "O_WRONLY") || Has(line, "O_RDWR") || Has(line, "O_CREAT")) writes += line + "\n";
        }
        EXPECT_GT(opens, 10);
        EXPECT_EQ(writes, "");
        EXPECT_EQ(State(s.tree), s.before);
    }
}

TEST(HostBackup, RestoreGivesBackEveryFileNameModeOwnerAndAttributeAndCanBeRunAgain) {
    Scene s;
    const std::string bk = s.t / "bk";
    RunResult rep = RunIn(s.root, {"T", "/REPAIR", "--backup", bk});
    EXPECT_EQ(rep.status, 1) << rep.err;
    EXPECT_TRUE(Has(rep.out, "Renamed to OLD.VX0")) << rep.out;
    EXPECT_NE(State(s.tree), s.before);
    struct stat st;
    ASSERT_EQ(stat(bk.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    RunResult back = RunIn(s.root, {"--restore", bk, "T"});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(State(s.tree), s.before);
    EXPECT_TRUE(Has(back.out, "0 left alone")) << back.out;
    RunResult again = RunIn(s.root, {"--restore", bk, "T"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(Has(again.out, "0 files put back")) << again.out;
    EXPECT_EQ(State(s.tree), s.before);
}

// The manifest names host paths, owners and modes: one another user could
// have written (a folder or manifest open to others, or theirs) would let
// them plant any file as root, so it is refused and nothing is touched.
TEST(HostBackup, ABackupAnotherUserCouldHaveWrittenIsNotPutBack) {
    Scene s;
    const std::string bk = s.t / "bk";
    ASSERT_EQ(RunIn(s.root, {"T", "/REPAIR", "--backup", bk}).status, 1);
    const std::string repaired = State(s.tree), manifest = bk + "/manifest.jsonl";
    struct Case {
        const char* what;
        std::string path;
        mode_t mode;
        uid_t uid;
    } cases[] = {
        {"a folder others may write", bk, 0770, 0},
        {"a folder another user owns", bk, 0700, 4321},
        {"a manifest others may write", manifest, 0666, 0},
        {"a manifest another user owns", manifest, 0600, 4321},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat was;
        ASSERT_EQ(stat(c.path.c_str(), &was), 0);
        ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
        ASSERT_EQ(chown(c.path.c_str(), c.uid, static_cast<gid_t>(-1)), 0);
        RunResult back = RunIn(s.root, {"--restore", bk, "T"});
        EXPECT_EQ(back.status, 2);
        EXPECT_TRUE(Has(back.err, "it is not put back")) << back.err;
        EXPECT_EQ(State(s.tree), repaired);
        ASSERT_EQ(chmod(c.path.c_str(), was.st_mode & 07777), 0);
        ASSERT_EQ(chown(c.path.c_str(), was.st_uid, static_cast<gid_t>(-1)), 0);
    }
    EXPECT_EQ(RunIn(s.root, {"--restore", bk, "T"}).status, 0);
    EXPECT_EQ(State(s.tree), s.before);
}

TEST(HostBackup, AFileChangedAfterTheRepairIsNamedAndLeftAloneAndTheRestPutBack) {
    Scene s;
    const std::string bk = s.t / "bk";
    ASSERT_EQ(RunIn(s.root, {"T", "/REPAIR", "--backup", bk}).status, 1);
    const std::string mine = s.tree + "/Program Files/Games/solitaire.exe";
    const Bytes changed = {'m', 'i', 'n', 'e'};
    zwtest::WriteFile(mine, changed);
    const std::string expected = [&] {
        std::string want = State(s.tree);
        return want;
    }();
    RunResult back = RunIn(s.root, {"--restore", bk, "T"});
    EXPECT_EQ(back.status, 2);
    EXPECT_TRUE(Has(back.err, "solitaire.exe: left alone: it was changed after the repair")) << back.err;
    EXPECT_TRUE(Has(back.out, "1 left alone")) << back.out;
    Bytes now;
    ASSERT_TRUE(zwtest::ReadFile(mine, &now));
    EXPECT_EQ(now, changed);
    // Every other file is as it was.
    auto without = [](std::string state) {
        std::istringstream in(state);
        std::string line, out;
        while (std::getline(in, line))
            if (!Has(line, "solitaire.exe")) out += line + "\n";
        return out;
    };
    EXPECT_EQ(without(State(s.tree)), without(s.before));
}

TEST(HostBackup, AFolderThatDoesNotFitIsRefusedBeforeAnythingChanges) {
    Scene s;
    zwtest::WriteFile(s.t / "full/OTHER.TXT", {'x'});
    ASSERT_EQ(symlink((s.t / "elsewhere").c_str(), (s.t / "link").c_str()), 0);
    struct Case {
        std::string dir;
        const char* says;
    } cases[] = {
        {s.tree + "/BK", "lies inside"},        {s.tree, "lies inside"},
        {s.tree + "/GAMES/NEW", "lies inside"}, {s.t / "full", "holds other files"},
        {s.t / "link", "is a symbolic link"},   {s.t / "no/such/parent", "cannot be found"},
    };
    for (const Case& c : cases) {
        RunResult r = RunIn(s.root, {"T", "/REPAIR", "--backup", c.dir});
        EXPECT_EQ(r.status, 2) << c.dir;
        EXPECT_TRUE(Has(r.err, c.dir + ": ") && Has(r.err, c.says)) << c.dir << ": " << r.err;
        EXPECT_FALSE(Has(r.out, "Scanning")) << c.dir;
        EXPECT_EQ(State(s.tree), s.before) << c.dir;
    }
    EXPECT_NE(access((s.t / "elsewhere").c_str(), F_OK), 0);
}

TEST(HostBackup, AFolderThatCannotBeWrittenLeavesTheTreeUnchanged) {
    Scene s;
    const std::string ro = s.t / "ro", full = s.t / "full";
    zwtest::MakeDirs(ro);
    zwtest::MakeDirs(full);
    // A read-only mount stops even root, whom mode bits would not hold back. Mounting needs rights
    // that a container may not give, hence the skip.
    if (mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    // Room for the manifest's opening line, none for a copy.
    ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "size=4k"), 0);
    // Three ways to fail: the folder itself cannot be written, a new one cannot be made in it, and
    // one can be made but has no room for a copy. In the last the backup begins well, so the first
    // file must stay unchanged when its copy fails.
    for (const std::string& dir : {ro, ro + "/BK", full + "/BK"}) {
        RunResult r = RunIn(s.root, {"T", "/REPAIR", "--backup", dir});
        EXPECT_EQ(r.status, 2) << dir << "\n" << r.out << r.err;
        EXPECT_EQ(State(s.tree), s.before) << dir;
        EXPECT_TRUE(Has(r.err, dir)) << r.err;
    }
    // A mount point cannot be removed while it is in use, and the mounts would outlast the test,
    // so they go before the scene's folder does.
    umount(ro.c_str());
    umount(full.c_str());
}

TEST(HostBackup, ARepairKilledAfterAnyChangeIsPutBackByTheRestore) {
    Scene s;
    int killed = 0;
    for (int k = 1; k < 100; ++k) {
        TempDir run;
        const std::string tree = run / "T", bk = run / "bk";
        ASSERT_EQ(zwtest::Run({"/bin/cp", "-a", s.tree, tree}).status, 0);
        RunResult r = zwtest::Run(
            {"/usr/bin/env", "ZW_CHANGE_KILL_AFTER=" + std::to_string(k), TestBinary(), "T", "/REPAIR", "--backup", bk},
            false, run.path);
        if (r.status != 128 + SIGKILL) break;
        ++killed;
        RunResult back = RunIn(run.path, {"--restore", bk, "T"});
        EXPECT_EQ(back.status, 0) << "killed after change " << k << ": " << back.err;
        EXPECT_EQ(State(tree), s.before) << "killed after change " << k;
    }
    EXPECT_GT(killed, 10);
}

TEST(HostBackup, ARestoreKilledMidwayAndRunAgainGivesBackTheOriginal) {
    Scene s;
    int killed = 0;
    for (int k = 1; k < 50; ++k) {
        TempDir run;
        const std::string tree = run / "T", bk = run / "bk";
        ASSERT_EQ(zwtest::Run({"/bin/cp", "-a", s.tree, tree}).status, 0);
        ASSERT_EQ(RunIn(run.path, {"T", "/REPAIR", "--backup", bk}).status, 1);
        RunResult cut = zwtest::Run(
            {"/usr/bin/env", "ZW_RESTORE_KILL_AFTER=" + std::to_string(k), TestBinary(), "--restore", bk, "T"}, false,
            run.path);
        RunResult back = RunIn(run.path, {"--restore", bk, "T"});
        EXPECT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(State(tree), s.before) << "killed after file " << k;
        if (cut.status != 128 + SIGKILL) break;
        ++killed;
    }
    EXPECT_GT(killed, 3);
}

TEST(HostRestore, AWordThatIsNoBackupFolderNamesTheRightForm) {
    TempDir t;
    zwtest::WriteFile(t / "undo.bin", {'u'});
    zwtest::MakeDirs(t / "bk");
    RunResult file = zwtest::Run({Binary(), "--restore", t / "undo.bin"});
    EXPECT_EQ(file.status, 2);
    EXPECT_TRUE(Has(file.err, "--restore FILE -i DISK")) << file.err;
    RunResult withDisk = zwtest::Run({Binary(), "--restore", t / "bk", "-i", t / "undo.bin"});
    EXPECT_EQ(withDisk.status, 2);
    EXPECT_TRUE(Has(withDisk.err, "--restore DIR alone")) << withDisk.err;
    RunResult noTree = zwtest::Run({Binary(), "--restore", t / "bk"});
    EXPECT_EQ(noTree.status, 2);
    EXPECT_TRUE(Has(noTree.err, "name the tree the backup was made of: --restore DIR TREE")) << noTree.err;
    RunResult empty = zwtest::Run({Binary(), "--restore", t / "bk", t.path});
    EXPECT_EQ(empty.status, 2);
    EXPECT_TRUE(Has(empty.err, "no manifest")) << empty.err;
}

// ---- a read-only program repaired (--repair-read-only) ---------------------

namespace {

// The mode, owner and DOS attribute text of a host file.
std::string Meta(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "gone";
    char attr[64];
    ssize_t n = lgetxattr(path.c_str(), "user.DOSATTRIB", attr, sizeof attr);
    std::ostringstream out;
    out << std::oct << (st.st_mode & 07777) << std::dec << " " << st.st_uid << ":" << st.st_gid;
    if (n >= 0) out << " " << std::string(attr, static_cast<size_t>(n));
    return out.str();
}

}  // namespace

TEST(HostDryRun, AReadOnlyProgramIsPreviewedAsItsRepairGoesAndStaysAsItWas) {
    Scene s;
    const std::string copy = s.t / "b";
    zwtest::MakeDirs(copy);
    ASSERT_EQ(zwtest::Run({"/bin/cp", "-a", s.tree, copy + "/T"}).status, 0);
    RunResult dry = RunIn(s.root, {"T", "/REPAIR", "--repair-read-only", "--dry-run", "--report", s.t / "dry.jsonl"});
    RunResult real = RunIn(copy, {"T", "/REPAIR", "--repair-read-only", "--report", s.t / "real.jsonl"});
    EXPECT_EQ(dry.status, real.status);
    EXPECT_EQ(Outcomes(dry.out), Outcomes(real.out));
    EXPECT_TRUE(Has(dry.out, "Scanning : T\\RO\\HOST.EXE\nFound strain of W95.MTX !   Would be removed\n")) << dry.out;
    EXPECT_EQ(FileRecords(s.t / "dry.jsonl"), FileRecords(s.t / "real.jsonl"));
    EXPECT_TRUE(Has(FileRecords(s.t / "dry.jsonl"),
                    "\"T\\\\RO\\\\HOST.EXE\" \"removed\" [\"attributes cleared\",\"removed\",\"attributes restored\"]"))
        << FileRecords(s.t / "dry.jsonl");
    EXPECT_EQ(State(s.tree), s.before);
    EXPECT_EQ(Meta(copy + "/T/RO/HOST.EXE"), "444 1234:5678 0x21");
}

TEST(HostBackup, AReadOnlyProgramRepairedIsPutBackReadOnlyWithItsOwnerAndAttribute) {
    Scene s;
    const std::string bk = s.t / "bk";
    RunResult rep = RunIn(s.root, {"T", "/REPAIR", "--repair-read-only", "--backup", bk});
    EXPECT_EQ(rep.status, 1) << rep.err;
    EXPECT_TRUE(Has(rep.out, "Scanning : T\\RO\\HOST.EXE\nFound strain of W95.MTX !   Removed\n")) << rep.out;
    EXPECT_EQ(Meta(s.tree + "/RO/HOST.EXE"), "444 1234:5678 0x21");
    zwtest::Forms f;
    Bytes now;
    ASSERT_TRUE(zwtest::ReadFile(s.tree + "/RO/HOST.EXE", &now));
    EXPECT_NE(now, f.host);
    RunResult back = RunIn(s.root, {"--restore", bk, "T"});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(Has(back.out, "0 left alone")) << back.out;
    EXPECT_EQ(State(s.tree), s.before);
}

// Killed between the clear and the repair, or between the repair and the
// attribute's return: the restore gives the program back read-only.
TEST(HostBackup, AReadOnlyRepairKilledAfterAnyChangeIsPutBackReadOnly) {
    TempDir t;
    zwtest::Forms f;
    const std::string tree = t / "src/T";
    zwtest::WriteFile(tree + "/CD/SETUP.EXE", f.host);
    zwtest::SetDosAttrib(tree + "/CD/SETUP.EXE", 0x23);
    chmod((tree + "/CD/SETUP.EXE").c_str(), 0444);
    const std::string before = State(tree);
    int killed = 0;
    for (int k = 1; k < 20; ++k) {
        TempDir run;
        const std::string bk = run / "bk";
        ASSERT_EQ(zwtest::Run({"/bin/cp", "-a", tree, run / "T"}).status, 0);
        RunResult r = zwtest::Run({"/usr/bin/env", "ZW_CHANGE_KILL_AFTER=" + std::to_string(k), TestBinary(), "T",
                                   "/REPAIR", "--repair-read-only", "--backup", bk},
                                  false, run.path);
        if (r.status != 128 + SIGKILL) {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_EQ(Meta(run / "T/CD/SETUP.EXE"), "444 0:0 0x23");
            break;
        }
        ++killed;
        RunResult back = RunIn(run.path, {"--restore", bk, "T"});
        EXPECT_EQ(back.status, 0) << "killed after change " << k << ": " << back.err;
        EXPECT_EQ(State(run / "T"), before) << "killed after change " << k;
    }
    EXPECT_GE(killed, 3);  // the clear, the repair's write, the attribute set back
}

namespace {

// A backup folder as any medium from elsewhere gives it (a FAT volume shows
// its files as root's own, 0700; so does a tar unpacked by root): the
// folder passes the owner check, and its manifest says whatever its maker
// wanted. Beside the tree T, the files a restore must never reach.
struct Crafted {
    TempDir t;
    std::string tree = t / "a/T", bk = t / "bk", victims = t / "victims";
    Bytes payload = {'p', 'a', 'y', 'l', 'o', 'a', 'd'};
    json head, step;
    Crafted() {
        zwtest::WriteFile(tree + "/GAMES/A.EXE", {'g', 'a', 'm', 'e'});
        zwtest::WriteFile(victims + "/v1", {'v', '1'});
        zwtest::WriteFile(victims + "/v2", {'v', '2'});
        EXPECT_EQ(symlink(victims.c_str(), (tree + "/LINK").c_str()), 0);
        zwtest::MakeDirs(bk);
        chmod(bk.c_str(), 0700);
        head = {{"format", "zapworm-backup"}, {"version", 2}, {"started", 0}, {"roots", {tree}}};
        // One write the repair began and never finished: the restore takes
        // it as the repair's and puts the copy back whatever the file holds.
        step = {{"seq", 1},
                {"file", 1},
                {"state", "before"},
                {"action", "write"},
                {"dos_path", ""},
                {"size", 7},
                {"sha256_before", Sha(payload)},
                {"mode", 04755},
                {"uid", 0},
                {"gid", 0},
                {"mtime_ns", 0},
                {"dosattr", nullptr},
                {"copy", "1.bin"}};
    }
    // Writes the manifest and the copy it names, 0600.
    void Write() {
        const std::string copy = step.value("copy", "");
        if (!copy.empty() && copy.find('/') == std::string::npos) {
            zwtest::WriteFile(bk + "/" + copy, payload);
            chmod((bk + "/" + copy).c_str(), 0600);
        }
        std::ofstream(bk + "/manifest.jsonl") << head.dump() << "\n" << step.dump() << "\n";
        chmod((bk + "/manifest.jsonl").c_str(), 0600);
    }
};

std::string Hex(const std::string& s) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : s) {
        out += kHex[ch >> 4];
        out += kHex[ch & 15];
    }
    return out;
}

}  // namespace

// A manifest names host paths, bytes and modes: one that names a file
// outside the tree the user names, or any field the backup never writes,
// is refused whole and nothing is written anywhere.
TEST(HostRestore, ACraftedManifestIsRefusedWholeAndWritesNothing) {
    struct Case {
        const char* what;
        std::function<void(Crafted&)> craft;
        const char* says;
    } cases[] = {
        {"a path outside the tree", [](Crafted& c) { c.step["host_path"] = c.victims + "/v1"; }, "outside"},
        {"a path that climbs out with ..",
         [](Crafted& c) { c.step["host_path"] = c.tree + "/GAMES/../../../victims/v2"; }, "path"},
        {"a path with a NUL",
         [](Crafted& c) { c.step["host_path_hex"] = Hex(c.tree + "/GAMES/A.EXE" + std::string(1, '\0') + ".TXT"); },
         "path"},
        {"a path in hex that is no hex",
         [](Crafted& c) { c.step["host_path_hex"] = Hex(c.tree + "/GAMES/A.EXE") + "zz"; }, "path"},
        {"a relative path", [](Crafted& c) { c.step["host_path"] = "GAMES/A.EXE"; }, "path"},
        {"a negative file number",
         [](Crafted& c) {
             c.step["host_path"] = c.tree + "/GAMES/A.EXE";
             c.step["file"] = -1;
             c.step["copy"] = "-1.bin";
         },
         "file"},
        {"a huge file number",
         [](Crafted& c) {
             c.step["host_path"] = c.tree + "/GAMES/A.EXE";
             c.step["file"] = 9223372036854775807LL;
             c.step["copy"] = "9223372036854775807.bin";
         },
         "file"},
        {"a copy that is not the file's",
         [](Crafted& c) {
             c.step["host_path"] = c.tree + "/GAMES/A.EXE";
             c.step["copy"] = "../victims/v1";
         },
         "copy"},
        {"a negative owner",
         [](Crafted& c) {
             c.step["host_path"] = c.tree + "/GAMES/A.EXE";
             c.step["uid"] = -1;
         },
         "uid"},
        {"a file made again outside the tree",
         [](Crafted& c) {
             c.step["action"] = "unlink";
             c.step["host_path"] = c.victims + "/planted";
         },
         "outside"},
        {"a rename out of the tree",
         [](Crafted& c) {
             c.step["action"] = "rename";
             c.step["host_path"] = c.tree + "/GAMES/A.EXE";
             c.step["host_path_to"] = c.victims + "/v1";
         },
         "outside"},
        {"a recorded tree beyond the one named",
         [](Crafted& c) {
             c.head["roots"] = {c.t.path};
             c.step["host_path"] = c.victims + "/v1";
         },
         "tree"},
        {"a manifest that records no tree",
         [](Crafted& c) {
             c.head.erase("roots");
             c.head["version"] = 1;
             c.step["host_path"] = c.tree + "/GAMES/A.EXE";
         },
         "records no tree"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Crafted c;
        k.craft(c);
        c.Write();
        const std::string before = State(c.t.path);
        RunResult r = RunIn(c.t / "a", {"--restore", c.bk, "T"});
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_TRUE(Has(r.err, "nothing is put back") && Has(r.err, k.says)) << r.err;
        EXPECT_EQ(State(c.t.path), before);
        EXPECT_NE(access((c.victims + "/planted").c_str(), F_OK), 0);
    }
}

// Inside the tree the crafted manifest may only do what a backup of it
// could: a link in a path is never followed, a copy is read only when it
// is a plain file of the folder's own, and a restore never sets a setuid,
// setgid or sticky bit.
TEST(HostRestore, ACraftedManifestNeverFollowsALinkNorSetsASetuidBit) {
    struct Case {
        const char* what;
        std::function<void(Crafted&)> copy;
    } copies[] = {
        {"a pipe",
         [](Crafted& c) {
             ASSERT_EQ(unlink((c.bk + "/1.bin").c_str()), 0);
             ASSERT_EQ(mkfifo((c.bk + "/1.bin").c_str(), 0600), 0);
         }},
        {"another name of a file elsewhere",
         [](Crafted& c) { ASSERT_EQ(link((c.bk + "/1.bin").c_str(), (c.victims + "/v3").c_str()), 0); }},
    };
    for (const Case& k : copies) {
        SCOPED_TRACE(k.what);
        Crafted c;
        c.step["host_path"] = c.tree + "/GAMES/A.EXE";
        c.Write();
        k.copy(c);
        const std::string before = State(c.t.path);
        RunResult r = RunIn(c.t / "a", {"--restore", c.bk, "T"});
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_TRUE(Has(r.err, "A.EXE: left alone: its kept copy 1.bin is missing or damaged")) << r.err;
        EXPECT_EQ(State(c.t.path), before);
    }
    {
        Crafted c;
        c.step["host_path"] = c.tree + "/LINK/v1";
        c.Write();
        const std::string before = State(c.t.path);
        RunResult r = RunIn(c.t / "a", {"--restore", c.bk, "T"});
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_TRUE(Has(r.err, "LINK/v1: left alone: a symbolic link stands in place of its folder")) << r.err;
        EXPECT_EQ(State(c.t.path), before);
    }
    {
        Crafted c;
        c.step["host_path"] = c.tree + "/GAMES/A.EXE";
        c.Write();
        RunResult r = RunIn(c.t / "a", {"--restore", c.bk, "T"});
        EXPECT_EQ(r.status, 0) << r.err;
        Bytes now;
        ASSERT_TRUE(zwtest::ReadFile(c.tree + "/GAMES/A.EXE", &now));
        EXPECT_EQ(now, c.payload);
        struct stat st;
        ASSERT_EQ(stat((c.tree + "/GAMES/A.EXE").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
}

// A folder another user could have filled (open to others' writes, or
// holding files that are not ours) is refused before the scan: the repair
// would write the copies of the tree's files into her files.
TEST(HostBackup, AFolderAnotherUserCouldHaveFilledIsRefusedBeforeTheScan) {
    const zwtest::CoUser* co = zwtest::TheCoUser();
    if (!co) { GTEST_SKIP() << "no co-user"; }
    struct Case {
        const char* what;
        mode_t mode;
        const char* hers;  // the file of the folder the co-user owns, "" for none
        const char* says;
    } cases[] = {
        {"a folder anyone may write", 0777, "manifest.jsonl", "others may write"},
        {"a folder its group may write", 0770, "", "others may write"},
        {"a manifest of hers", 0700, "manifest.jsonl", "holds files that are not yours"},
        {"a copy of hers", 0700, "1.bin", "holds files that are not yours"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        const std::string bk = s.t / "bk";
        zwtest::MakeDirs(bk);
        std::ofstream(bk + "/manifest.jsonl")
            << json{{"format", "zapworm-backup"}, {"version", 2}, {"started", 0}, {"roots", {s.tree}}}.dump() << "\n";
        chmod((bk + "/manifest.jsonl").c_str(), 0600);
        if (std::string(c.hers) == "1.bin") zwtest::WriteFile(bk + "/1.bin", {'h', 'e', 'r', 's'});
        if (*c.hers) { ASSERT_TRUE(zwtest::GiveToCoUser(bk + "/" + c.hers)); }
        ASSERT_EQ(chmod(bk.c_str(), c.mode), 0);
        const std::string folder = State(bk);
        RunResult r = RunIn(s.root, {"T", "/REPAIR", "--backup", bk});
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_TRUE(Has(r.err, bk + ": ") && Has(r.err, c.says)) << r.err;
        EXPECT_FALSE(Has(r.out, "Scanning")) << r.out;
        EXPECT_EQ(State(bk), folder);
        EXPECT_EQ(State(s.tree), s.before);
    }
}

// The folder's own earlier backup is carried on, a copy a killed run left
// without its line included: each copy is made new, never over a file.
TEST(HostBackup, ASecondRunAddsToItsOwnBackupAndBothArePutBack) {
    Scene s;
    const std::string bk = s.t / "bk";
    ASSERT_EQ(RunIn(s.root, {"T/WINDOWS", "/REPAIR", "--backup", bk}).status, 1);
    // A copy the next number would take, as a run killed before its line leaves it.
    int next = 1;
    while (access((bk + "/" + std::to_string(next) + ".bin").c_str(), F_OK) == 0) ++next;
    zwtest::WriteFile(bk + "/" + std::to_string(next) + ".bin", {'o', 'l', 'd'});
    chmod((bk + "/" + std::to_string(next) + ".bin").c_str(), 0600);
    RunResult second = RunIn(s.root, {"T", "/REPAIR", "--backup", bk});
    EXPECT_EQ(second.status, 1) << second.err;
    Bytes kept;
    ASSERT_TRUE(zwtest::ReadFile(bk + "/" + std::to_string(next) + ".bin", &kept));
    EXPECT_EQ(kept, Bytes({'o', 'l', 'd'}));
    RunResult back = RunIn(s.root, {"--restore", bk, "T"});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(State(s.tree), s.before);
}

// The backup folder inside the tree by another name of it: the scan would
// meet its own copies. Folders are compared, not the words naming them.
TEST(HostBackup, AFolderInsideTheTreeByAnotherNameOfItIsRefused) {
    Scene s;
    // The tree's folder by another name, and one of the tree's own folders
    // shown where no folder above it is the tree's.
    const std::string alias = s.t / "alias", games = s.t / "games";
    zwtest::MakeDirs(alias);
    zwtest::MakeDirs(games);
    if (mount(s.root.c_str(), alias.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no bind mount can be made here: " << std::strerror(errno);
    if (mount((s.tree + "/GAMES").c_str(), games.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        umount(alias.c_str());
        GTEST_SKIP() << "no bind mount can be made here: " << std::strerror(errno);
    }
    struct Case {
        std::string target, dir;
    } cases[] = {
        {"T", alias + "/T/BK"},
        {alias + "/T", s.tree + "/GAMES/BK"},
        {"T/WINDOWS/*.EXE", alias + "/T/WINDOWS"},
        {"T", games + "/BK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " " + c.dir);
        RunResult r = RunIn(s.root, {c.target, "/REPAIR", "--backup", c.dir});
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_TRUE(Has(r.err, "lies inside")) << r.err;
        EXPECT_EQ(State(s.tree), s.before);
    }
    umount(games.c_str());
    umount(alias.c_str());
}

// A folder of the tree that became a link after the repair: the restore
// never goes through it, and says so.
TEST(HostRestore, AFolderReplacedByALinkIsNamedAndNeverFollowed) {
    Scene s;
    const std::string bk = s.t / "bk";
    ASSERT_EQ(RunIn(s.root, {"T", "/REPAIR", "--backup", bk}).status, 1);
    const std::string net = s.tree + "/Program Files/Net Tools", away = s.t / "away";
    ASSERT_EQ(rename(net.c_str(), away.c_str()), 0);
    ASSERT_EQ(symlink(away.c_str(), net.c_str()), 0);
    const std::string awayBefore = State(away);
    RunResult back = RunIn(s.root, {"--restore", bk, "T"});
    EXPECT_EQ(back.status, 2) << back.out;
    EXPECT_TRUE(Has(back.err, "netcheck.exe: left alone: a symbolic link stands in place of its folder")) << back.err;
    EXPECT_EQ(State(away), awayBefore);
}
