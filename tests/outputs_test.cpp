// Where the run's own files may lie: the folder each host target has the
// run walk, and the checks by device and inode, by path and on descriptors.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/outputs.h"
#include "tests/support/testutil.h"

using zwtest::TempDir;

namespace {

TEST(OutputTree, IsTheFolderATargetHasTheRunWalk) {
    TempDir t;
    zwtest::WriteFile(t / "T/SUB/HOST.EXE", {1});
    const struct {
        std::string target, tree;
    } cases[] = {
        {t / "T", t / "T"},
        {t / "T/SUB/HOST.EXE", t / "T/SUB"},  // a file: its folder is walked for its name
        {t / "T\\SUB\\*.EXE", t / "T/SUB"},   // a pattern, typed with DOS separators
        {t / "T/NOSUCH.EXE", ""},             // names nothing: nothing is walked
        {t / "T/*.none", t / "T"},            // a pattern that matches nothing still walks its folder
    };
    for (const auto& c : cases) EXPECT_EQ(output_tree_of(c.target), c.tree) << c.target;
}

// A descriptor answers for the folder it was opened on, wherever that
// folder has gone since; a path answers for what the name leads to now.
TEST(OutputCheck, ADescriptorAnswersForTheFolderItStandsFor) {
    TempDir t;
    zwtest::MakeDirs(t / "T/SUB");
    zwtest::WriteFile(t / "disk.img", {1, 2, 3});
    OUTPUT_INPUTS in;
    in.disks = {t / "disk.img"};
    std::string why;
    const int dir = open((t / "T/SUB").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    // The tree moves away, and a new folder takes its name.
    ASSERT_EQ(rename((t / "T").c_str(), (t / "moved").c_str()), 0);
    zwtest::MakeDirs(t / "T/SUB");
    in.trees = {t / "moved"};
    EXPECT_EQ(output_check(t / "T/SUB/r.jsonl", in, &why), 0) << why;
    EXPECT_EQ(output_check_open(dir, -1, "r.jsonl", in, &why), -1);
    EXPECT_EQ(why, "it lies inside " + t / "moved" + ", which the run scans");
    EXPECT_EQ(output_check(t / "moved/SUB/r.jsonl", in, &why), -1);
    close(dir);

    const int fd = open((t / "disk.img").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(output_check_open(-1, fd, "other.name", in, &why), -1);
    EXPECT_EQ(why, "it is the disk " + t / "disk.img" + " itself");
    close(fd);
}

}  // namespace
