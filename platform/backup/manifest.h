// What the restore reads from a backup's manifest: each file kept, what it
// was and the changes made to it, every field checked before anything is
// written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace backupio {

// One change as the manifest tells it.
struct Step {
    long seq;
    std::string action;
    std::string to;  // where a rename takes the file
    bool done = false, ok = false;
    std::string pathAfter;
    std::optional<std::string> shaAfter;  // none: the file is gone
};

// One file kept: what it was, and what was done to it.
struct Record {
    long file = 0;
    std::string path, sha, copy;
    int64_t size = 0, mtimeNs = 0;
    unsigned mode = 0, uid = 0, gid = 0;
    std::optional<std::string> dosattr;
    std::vector<Step> steps;
};

// A tree the user named, open: every path a restore writes lies below one.
struct Tree {
    std::string path;
    int fd = -1;
};

// What the restore works with: the backup folder and the trees.
struct Ctx {
    int backupDir = -1;
    std::vector<Tree> trees;
};

// Reads the manifest into records by file number, every field checked and
// every path within the trees it records, each of them within a tree the
// user named; 0, or -1 with *why, and then nothing may be written. fd is
// read to its end and closed.
int ReadManifest(const Ctx& ctx, int fd, std::map<long, Record>* files, std::string* why);

}  // namespace backupio
