// What a run writes beside a disk: the report's own file (never a link,
// never a file of another user's, made 0600), every output checked against
// the disks and trees of the run before anything is opened for writing, and
// the report's hashes, which never change which file a name stands for.
// The real binary, end to end.

#include <gtest/gtest.h>

#include <fcntl.h>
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

}  // namespace
