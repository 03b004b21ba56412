// A new file made beside another and put in its place in one step, through
// the drive, on the host and in memory: what the name holds after, what the
// listing and the searches show, what is refused, the backup of the old
// file and its restore, and a kill or a failure at each step.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/backend/backend.h"
#include "platform/backup/backup.h"
#include "platform/dos.h"
#include "platform/test/fake.h"
#include "tests/support/couser.h"
#include "tests/support/testutil.h"

using zwtest::Bytes;
using zwtest::TempDir;

namespace {

const Bytes kOld = {'o', 'l', 'd', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'};
const Bytes kNew = {'N', 'E', 'W', '!', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Where a case runs: a host folder or the in-memory drive, one directory
// holding A.ZIP (the file replaced), B.EXE and C.TXT, and SUB, a folder.
struct World {
    std::string dir;  // the directory's DOS path, "\\" at its end
    std::function<bool(const std::string& name, Bytes* bytes)> read;
    std::function<std::vector<std::string>()> names;                        // its host names, sorted
    std::function<void(const std::string& name, const Bytes& bytes)> swap;  // another file put in name's place
    std::function<void(const std::string& name)> readOnly;
    std::string Dos(const std::string& name) const { return dir + name; }
};

World HostWorld(const TempDir& t) {
    zwtest::WriteFile(t / "A.ZIP", kOld);
    zwtest::WriteFile(t / "B.EXE", {'b'});
    zwtest::WriteFile(t / "C.TXT", {'c'});
    zwtest::MakeDirs(t / "SUB");
    chmod((t / "A.ZIP").c_str(), 0640);
    zwtest::SetDosAttrib(t / "A.ZIP", FA_ARCH | FA_HIDDEN);
    dos_use_host();
    World w;
    w.dir = t.path + "/";
    for (char& c : w.dir)
        if (c == '/') c = '\\';
    const std::string root = t.path;
    w.read = [root](const std::string& name, Bytes* bytes) { return zwtest::ReadFile(root + "/" + name, bytes); };
    w.names = [root] {
        std::vector<std::string> all = zwtest::RegularFilesIn(root);
        all.push_back("SUB");
        std::sort(all.begin(), all.end());
        return all;
    };
    w.swap = [root](const std::string& name, const Bytes& bytes) {
        zwtest::WriteFile(root + "/swap.tmp", bytes);
        ASSERT_EQ(rename((root + "/swap.tmp").c_str(), (root + "/" + name).c_str()), 0);
    };
    w.readOnly = [root](const std::string& name) { chmod((root + "/" + name).c_str(), 0444); };
    return w;
}

World FakeWorld() {
    dos_use_fake();
    fake_write("D/A.ZIP", kOld, FA_ARCH | FA_HIDDEN);
    fake_write("D/B.EXE", {'b'});
    fake_write("D/C.TXT", {'c'});
    fake_mkdir("D/SUB");
    World w;
    w.dir = "D\\";
    w.read = [](const std::string& name, Bytes* bytes) { return fake_read("D/" + name, bytes); };
    w.names = [] { return fake_list("D"); };
    w.swap = [](const std::string& name, const Bytes& bytes) { fake_replace("D/" + name, bytes); };
    w.readOnly = [](const std::string& name) {
        Bytes b;
        fake_read("D/" + name, &b);
        fake_write("D/" + name, b, FA_ARCH | FA_RDONLY);
    };
    return w;
}

// The DOS names a search of the directory meets, in its order.
std::vector<std::string> Search(const World& w) {
    std::vector<std::string> names;
    FIND_DATA f;
    for (int rc = dos_findfirst(w.Dos("*.*").c_str(), &f, FA_HIDDEN | FA_SYSTEM | FA_DIREC); rc == 0;
         rc = dos_findnext(&f))
        names.push_back(f.name);
    dos_findclose(&f);
    return names;
}

// The last component of a DOS path.
std::string Last(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }

// Makes the new file beside A.ZIP with bytes, committed and closed: its DOS
// path, "" when any step failed.
std::string MakeBeside(const World& w, const Bytes& bytes) {
    char tmp[MAXPATH];
    int h = dos_create_beside(w.Dos("A.ZIP").c_str(), tmp);
    if (h < 5) return "";
    bool ok = dos_write(h, bytes.data(), static_cast<uint32_t>(bytes.size())) == static_cast<int32_t>(bytes.size());
    ok = dos_commit(h) == 0 && ok;
    ok = dos_close(h) == 0 && ok;
    return ok ? tmp : "";
}

struct Where {
    const char* name;
    World (*make)(const TempDir& t);
};
const Where kWorlds[] = {
    {"host", HostWorld},
    {"memory", [](const TempDir&) { return FakeWorld(); }},
};

}  // namespace

TEST(Replace, TheNameHoldsTheNewBytesKeepsItsSlotAndAttributesAndTheTempIsGone) {
    for (const Where& where : kWorlds) {
        SCOPED_TRACE(where.name);
        TempDir t;
        World w = where.make(t);
        const int attrBefore = dos_getattr(w.Dos("A.ZIP").c_str());
        ASSERT_EQ(attrBefore, FA_ARCH | FA_HIDDEN);
        const std::vector<std::string> listed = {"A.ZIP", "B.EXE", "C.TXT", "SUB"};
        ASSERT_EQ(Search(w), listed);
        // A search under way, past A.ZIP: it meets neither file again.
        FIND_DATA under;
        ASSERT_EQ(dos_findfirst(w.Dos("*.*").c_str(), &under, FA_HIDDEN | FA_SYSTEM | FA_DIREC), 0);
        ASSERT_STREQ(under.name, "A.ZIP");

        char tmp[MAXPATH];
        int h = dos_create_beside(w.Dos("A.ZIP").c_str(), tmp);
        ASSERT_GE(h, 5) << std::strerror(errno);
        const std::string temp = tmp;
        ASSERT_EQ(temp.compare(0, w.dir.size(), w.dir), 0) << temp;
        const std::string tempName = Last(temp);
        EXPECT_EQ(tempName.compare(0, 4, "ZWNE"), 0) << tempName;
        // The new file is there, empty, and last in a search opened now.
        std::vector<std::string> withTemp = listed;
        withTemp.push_back(tempName);
        EXPECT_EQ(Search(w), withTemp);
        EXPECT_EQ(dos_filelength(h), 0);
        ASSERT_EQ(dos_write(h, kNew.data(), static_cast<uint32_t>(kNew.size())), static_cast<int32_t>(kNew.size()));
        ASSERT_EQ(dos_commit(h), 0);
        ASSERT_EQ(dos_close(h), 0);
        EXPECT_EQ(zwtest::DosContent(temp), kNew);
        // The old bytes stay readable through a handle opened before.
        int reader = dos_open_read(w.Dos("A.ZIP").c_str());
        ASSERT_GE(reader, 5);

        ASSERT_EQ(dos_replace(temp.c_str(), w.Dos("A.ZIP").c_str()), 0) << std::strerror(errno);
        Bytes got;
        ASSERT_TRUE(w.read("A.ZIP", &got));
        EXPECT_EQ(got, kNew);
        EXPECT_EQ(zwtest::DosContent(w.Dos("A.ZIP")), kNew);
        std::vector<uint8_t> old(kOld.size());
        EXPECT_EQ(dos_read(reader, old.data(), static_cast<uint32_t>(old.size())), static_cast<int32_t>(kOld.size()));
        EXPECT_EQ(old, kOld);
        dos_close(reader);
        EXPECT_EQ(dos_getattr(w.Dos("A.ZIP").c_str()), attrBefore);
        EXPECT_FALSE(w.read(tempName, &got));
        EXPECT_EQ(w.names(), (std::vector<std::string>{"A.ZIP", "B.EXE", "C.TXT", "SUB"}));
        EXPECT_LT(dos_open_read(temp.c_str()), 0);
        EXPECT_EQ(Search(w), listed);
        std::vector<std::string> rest;
        for (int rc = dos_findnext(&under); rc == 0; rc = dos_findnext(&under)) rest.push_back(under.name);
        EXPECT_EQ(rest, (std::vector<std::string>{"B.EXE", "C.TXT", "SUB"}));
        // The name now stands for the new file: it is replaced again, and
        // the changes by name that follow act on it.
        const Bytes third = {'3', 'r', 'd'};
        const std::string again = MakeBeside(w, third);
        ASSERT_FALSE(again.empty());
        ASSERT_EQ(dos_replace(again.c_str(), w.Dos("A.ZIP").c_str()), 0) << std::strerror(errno);
        EXPECT_EQ(dos_setattr(w.Dos("A.ZIP").c_str(), FA_ARCH), 0);
        EXPECT_EQ(zwtest::DosContent(w.Dos("A.ZIP")), third);
        EXPECT_EQ(w.names(), (std::vector<std::string>{"A.ZIP", "B.EXE", "C.TXT", "SUB"}));
    }
    dos_use_fake();
}

TEST(Replace, OnTheHostTheModeAndAttributeByteAreKept) {
    TempDir t;
    World w = HostWorld(t);
    const std::string temp = MakeBeside(w, kNew);
    ASSERT_FALSE(temp.empty());
    struct stat st;
    ASSERT_EQ(stat((t / Last(temp)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // nobody else reads it while it is made
    ASSERT_EQ(dos_replace(temp.c_str(), w.Dos("A.ZIP").c_str()), 0);
    ASSERT_EQ(stat((t / "A.ZIP").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_nlink, 1u);
    char attr[16] = {};
    ASSERT_GT(getxattr((t / "A.ZIP").c_str(), "user.DOSATTRIB", attr, sizeof attr - 1), 0);
    EXPECT_STREQ(attr, "0x22");
    dos_use_fake();
}

// Root gives the new file the old one's owner and group; another user, who
// cannot, replaces no file that is not theirs.
TEST(Replace, OnTheHostTheOwnerIsKeptOrTheFileIsLeftAlone) {
    const zwtest::CoUser* co = zwtest::TheCoUser();
    if (!co) { GTEST_SKIP() << "no co-user"; }
    {
        TempDir t;
        World w = HostWorld(t);
        ASSERT_TRUE(zwtest::GiveToCoUser(t / "A.ZIP"));
        const std::string temp = MakeBeside(w, kNew);
        ASSERT_FALSE(temp.empty());
        ASSERT_EQ(dos_replace(temp.c_str(), w.Dos("A.ZIP").c_str()), 0);
        struct stat st;
        ASSERT_EQ(stat((t / "A.ZIP").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, co->uid);
        EXPECT_EQ(st.st_gid, co->gid);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    {
        TempDir t;
        World w = HostWorld(t);
        dos_use_fake();
        ASSERT_EQ(chmod(t.path.c_str(), 0777), 0);
        ASSERT_EQ(chmod((t / "A.ZIP").c_str(), 0666), 0);  // root's, writable by all
        const int status = zwtest::AsCoUser([&] {
            dos_use_host();
            const std::string temp = MakeBeside(w, kNew);
            if (temp.empty()) return 2;
            if (dos_replace(temp.c_str(), w.Dos("A.ZIP").c_str()) == 0) return 3;
            return errno == EPERM ? 0 : 4;
        });
        EXPECT_EQ(status, 0);
        Bytes got;
        ASSERT_TRUE(zwtest::ReadFile(t / "A.ZIP", &got));
        EXPECT_EQ(got, kOld);
        struct stat st;
        ASSERT_EQ(stat((t / "A.ZIP").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
    }
    dos_use_fake();
}

TEST(Replace, RefusedCasesChangeNothing) {
    enum Kind { DIRECTORY, SWAPPED, READ_ONLY, STILL_OPEN, TWO_LINKS, TEMP_NOT_BESIDE };
    struct Case {
        const char* what;
        Kind kind;
        int err;
        bool hostOnly;
    } cases[] = {
        {"a directory", DIRECTORY, EISDIR, false},
        {"a file swapped in since it was listed", SWAPPED, ENOENT, false},
        {"a read-only file", READ_ONLY, EACCES, false},
        {"a temp still open", STILL_OPEN, EBUSY, false},
        {"a file with two links", TWO_LINKS, EMLINK, true},
        {"a temp in another directory", TEMP_NOT_BESIDE, EXDEV, false},
    };
    for (const Where& where : kWorlds)
        for (const Case& c : cases) {
            if (c.hostOnly && where.make != HostWorld) continue;
            SCOPED_TRACE(std::string(where.name) + ": " + c.what);
            TempDir t;
            World w = where.make(t);
            std::string target = w.Dos(c.kind == DIRECTORY ? "SUB" : "A.ZIP");
            Bytes expect = kOld;
            ASSERT_EQ(Search(w).size(), 4u);  // listed: the drive knows each file from here on
            std::string temp;
            int open = -1;
            if (c.kind == STILL_OPEN) {
                char tmp[MAXPATH];
                open = dos_create_beside(target.c_str(), tmp);
                ASSERT_GE(open, 5);
                ASSERT_EQ(dos_write(open, kNew.data(), static_cast<uint32_t>(kNew.size())),
                          static_cast<int32_t>(kNew.size()));
                temp = tmp;
            } else {
                temp = MakeBeside(w, kNew);
                ASSERT_FALSE(temp.empty());
            }
            if (c.kind == DIRECTORY) {
                char tmp[MAXPATH];
                EXPECT_LT(dos_create_beside(target.c_str(), tmp), 0);
            }
            if (c.kind == SWAPPED) {
                expect = {'s', 'w', 'a', 'p'};
                w.swap("A.ZIP", expect);
            }
            if (c.kind == READ_ONLY) w.readOnly("A.ZIP");
            if (c.kind == TWO_LINKS) { ASSERT_EQ(link((t / "A.ZIP").c_str(), (t / "LINK.ZIP").c_str()), 0); }
            if (c.kind == TEMP_NOT_BESIDE) {
                // The same bytes beside another file, in SUB: never moved across.
                if (where.make == HostWorld)
                    zwtest::WriteFile(t / "SUB/X.ZIP", kOld);
                else
                    fake_write("D/SUB/X.ZIP", kOld);
                target = w.Dos("SUB\\X.ZIP");
            }
            const std::vector<std::string> before = w.names();
            errno = 0;
            EXPECT_EQ(dos_replace(temp.c_str(), target.c_str()), -1);
            EXPECT_EQ(errno, c.err) << std::strerror(errno);
            if (open >= 0) dos_close(open);
            Bytes got;
            ASSERT_TRUE(w.read("A.ZIP", &got));
            EXPECT_EQ(got, expect);
            ASSERT_TRUE(w.read(Last(temp), &got));
            EXPECT_EQ(got, kNew);
            EXPECT_EQ(w.names(), before);
            if (c.kind == TWO_LINKS) {
                ASSERT_TRUE(zwtest::ReadFile(t / "LINK.ZIP", &got));
                EXPECT_EQ(got, kOld);
            }
            if (c.kind == TEMP_NOT_BESIDE) {
                ASSERT_TRUE(w.read("SUB/X.ZIP", &got));
                EXPECT_EQ(got, kOld);
            }
        }
    dos_use_fake();
}

TEST(Replace, AFailureAtEachStepLeavesTheOldFileOrTheNewOneWhole) {
    // Each service that may fail on the way: the new file's creation, its
    // writes, its commit, the replace itself.
    struct Case {
        const char* what;
        DosService service;
        int nth;
    } cases[] = {
        {"the creation", SVC_OPEN, 1}, {"the first write", SVC_WRITE, 1}, {"the second write", SVC_WRITE, 2},
        {"the commit", SVC_COMMIT, 1}, {"the replace", SVC_RENAME, 1},
    };
    for (const Where& where : kWorlds)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(where.name) + ": " + c.what);
            TempDir t;
            World w = where.make(t);
            dos_fault(c.service, c.nth, false);
            bool ok = false;
            char tmp[MAXPATH];
            int h = dos_create_beside(w.Dos("A.ZIP").c_str(), tmp);
            if (h >= 5) {
                const size_t half = kNew.size() / 2;
                ok = dos_write(h, kNew.data(), static_cast<uint32_t>(half)) == static_cast<int32_t>(half);
                ok = ok && dos_write(h, kNew.data() + half, static_cast<uint32_t>(kNew.size() - half)) ==
                               static_cast<int32_t>(kNew.size() - half);
                ok = ok && dos_commit(h) == 0;
                ok = dos_close(h) == 0 && ok;
                // As the logic does: a new file not made whole never takes
                // the old one's place.
                ok = ok && dos_replace(tmp, w.Dos("A.ZIP").c_str()) == 0;
            }
            dos_fault_clear();
            EXPECT_FALSE(ok);
            Bytes got;
            ASSERT_TRUE(w.read("A.ZIP", &got));
            EXPECT_EQ(got, kOld);
            EXPECT_EQ(zwtest::DosContent(w.Dos("A.ZIP")), kOld);
            // Nothing is left half done: a later replace goes through.
            const std::string temp = MakeBeside(w, kNew);
            ASSERT_FALSE(temp.empty());
            EXPECT_EQ(dos_replace(temp.c_str(), w.Dos("A.ZIP").c_str()), 0);
            EXPECT_EQ(zwtest::DosContent(w.Dos("A.ZIP")), kNew);
        }
    dos_use_fake();
}

namespace {

// A child that makes the new file in three writes and puts it in A.ZIP's
// place, killed after its k-th change (0: never), with the backup guard
// over the drive when backupDir is given. Its exit status, or 128 + signal.
int ChildReplace(const TempDir& t, int k, const std::string& backupDir) {
    pid_t pid = fork();
    if (pid == 0) {
        if (k > 0) setenv("ZW_CHANGE_KILL_AFTER", std::to_string(k).c_str(), 1);
        std::string why;
        if (!backupDir.empty() && backup_open(backupDir.c_str(), {t.path}, &why) != 0) _exit(3);
        dos_use_host();
        if (!backupDir.empty()) drive_set_guard(&kBackupGuard);
        std::string dos = t.path + "/A.ZIP";
        for (char& ch : dos)
            if (ch == '/') ch = '\\';
        char tmp[MAXPATH];
        int h = dos_create_beside(dos.c_str(), tmp);
        if (h < 5) _exit(4);
        for (size_t at = 0; at < kNew.size(); at += 6) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(6, kNew.size() - at));
            if (dos_write(h, kNew.data() + at, n) != static_cast<int32_t>(n)) _exit(5);
        }
        if (dos_commit(h) != 0 || dos_close(h) != 0) _exit(6);
        if (dos_replace(tmp, dos.c_str()) != 0) _exit(7);
        backup_close();
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(Replace, AKillAtEachStepLeavesTheOldFileOrTheNewOneWholeAndTheRestoreGivesTheOldBack) {
    for (const bool backup : {false, true}) {
        bool finished = false;
        std::vector<bool> isNew;  // what A.ZIP held after each run
        for (int k = 1; !finished && k < 32; ++k) {
            SCOPED_TRACE((backup ? "with a backup, killed after change " : "killed after change ") + std::to_string(k));
            TempDir t, keep;
            World w = HostWorld(t);
            const std::string backupDir = backup ? keep / "backup" : "";
            const int status = ChildReplace(t, k, backupDir);
            ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << status;
            finished = status == 0;
            Bytes got;
            ASSERT_TRUE(zwtest::ReadFile(t / "A.ZIP", &got));
            EXPECT_TRUE(got == kOld || got == kNew) << std::string(got.begin(), got.end());
            isNew.push_back(got == kNew);
            struct stat st;
            ASSERT_EQ(stat((t / "A.ZIP").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            if (!backup) continue;
            RESTORE_RESULT result;
            std::string why;
            ASSERT_EQ(backup_restore(backupDir.c_str(), {t.path}, &result, &why), 0) << why;
            EXPECT_TRUE(result.problems.empty()) << result.problems.front();
            ASSERT_TRUE(zwtest::ReadFile(t / "A.ZIP", &got));
            EXPECT_EQ(got, kOld);
            ASSERT_EQ(stat((t / "A.ZIP").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
        }
        ASSERT_TRUE(finished);
        // The old bytes until the replace, its last change; the new ones
        // from the kill right after it on.
        ASSERT_GE(isNew.size(), 3u);
        std::vector<bool> expect(isNew.size(), false);
        expect[expect.size() - 1] = expect[expect.size() - 2] = true;
        EXPECT_EQ(isNew, expect);
    }
    dos_use_fake();
}

TEST(Replace, TheBackupKeepsTheOldBytesAndTheRestoreGivesThemBackThroughLaterChanges) {
    TempDir t, keep;
    World w = HostWorld(t);
    const std::string backupDir = keep / "backup";
    std::string why;
    ASSERT_EQ(backup_open(backupDir.c_str(), {t.path}, &why), 0) << why;
    drive_set_guard(&kBackupGuard);
    const std::string temp = MakeBeside(w, kNew);
    ASSERT_FALSE(temp.empty());
    ASSERT_EQ(dos_replace(temp.c_str(), w.Dos("A.ZIP").c_str()), 0);
    // The new file changed again by name: the same file for the backup.
    ASSERT_EQ(dos_setattr(w.Dos("A.ZIP").c_str(), FA_ARCH | FA_RDONLY), 0);
    backup_close();
    dos_use_fake();
    // The old bytes are kept, and the new file was never one to keep.
    Bytes got;
    ASSERT_TRUE(zwtest::ReadFile(backupDir + "/1.bin", &got));
    EXPECT_EQ(got, kOld);
    EXPECT_EQ(zwtest::RegularFilesIn(backupDir), (std::vector<std::string>{"1.bin", "manifest.jsonl"}));
    ASSERT_TRUE(zwtest::ReadFile(backupDir + "/manifest.jsonl", &got));
    const std::string manifest(got.begin(), got.end());
    EXPECT_TRUE(zwtest::Has(manifest, "\"action\":\"replace\"")) << manifest;
    EXPECT_FALSE(zwtest::Has(manifest, Last(temp))) << manifest;
    RESTORE_RESULT result;
    ASSERT_EQ(backup_restore(backupDir.c_str(), {t.path}, &result, &why), 0) << why;
    EXPECT_TRUE(result.problems.empty()) << result.problems.front();
    EXPECT_EQ(result.restored, 1);
    ASSERT_TRUE(zwtest::ReadFile(t / "A.ZIP", &got));
    EXPECT_EQ(got, kOld);
    struct stat st;
    ASSERT_EQ(stat((t / "A.ZIP").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    char attr[16] = {};
    ASSERT_GT(getxattr((t / "A.ZIP").c_str(), "user.DOSATTRIB", attr, sizeof attr - 1), 0);
    EXPECT_STREQ(attr, "0x22");
    // Run again, it finds the file as it was.
    RESTORE_RESULT again;
    ASSERT_EQ(backup_restore(backupDir.c_str(), {t.path}, &again, &why), 0) << why;
    EXPECT_EQ(again.already, 1);
}

TEST(Replace, ADryRunShowsTheNewFileAndLeavesTheHostAsItWas) {
    TempDir t;
    HostWorld(t);
    HOST_FS host;
    OVERLAY_PTR layer(overlay_new(host_backend(&host)));
    DRIVE_PTR drive = drive_mount(overlay_backend(layer.get()));
    World w;
    w.dir = t.path + "/";
    for (char& c : w.dir)
        if (c == '/') c = '\\';
    const std::string temp = MakeBeside(w, kNew);
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(Search(w), (std::vector<std::string>{"A.ZIP", "B.EXE", "C.TXT", "SUB", Last(temp)}));
    ASSERT_EQ(dos_replace(temp.c_str(), w.Dos("A.ZIP").c_str()), 0);
    EXPECT_EQ(zwtest::DosContent(w.Dos("A.ZIP")), kNew);
    EXPECT_EQ(dos_getattr(w.Dos("A.ZIP").c_str()), FA_ARCH | FA_HIDDEN);
    EXPECT_EQ(Search(w), (std::vector<std::string>{"A.ZIP", "B.EXE", "C.TXT", "SUB"}));
    drive.reset();
    Bytes got;
    ASSERT_TRUE(zwtest::ReadFile(t / "A.ZIP", &got));
    EXPECT_EQ(got, kOld);
    EXPECT_EQ(zwtest::RegularFilesIn(t.path), (std::vector<std::string>{"A.ZIP", "B.EXE", "C.TXT"}));
    dos_use_fake();
}
