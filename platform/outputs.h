// Where a file the run writes beside a disk (the report, the undo file, the
// backup folder, a log) may lie: never on a disk the run reads, never a
// file the run scans, never inside a folder it walks. Compared by device and
// inode, never by names, so that a second name, a link or a bind mount of a
// disk or folder is the same place. Pure host calls; the caller words the
// line.
#pragma once

#include <string>
#include <vector>

// What the run reads, as host paths (links followed, as the run's own opens
// follow them for every component but the last).
struct OUTPUT_INPUTS {
    std::vector<std::string> disks;  // each disk image, device or container
    std::vector<std::string> files;  // each other file read (an undo file put back)
    std::vector<std::string> trees;  // each folder walked, with everything below it
    // For each tree, the one name the walk takes in it and below ("" for
    // every name): a file target's. An output of another name there is
    // never read.
    std::vector<std::string> only;
};

// The one name a host target has the walk take: a file's own name, when it
// is no alias (no "~"); "" for a folder, a pattern or a path that names
// nothing.
std::string output_only_name(const std::string& target);

// The folder a host target has the run walk: the folder it names, or for a
// file or a wildcard pattern, the folder it lies in; "" for a path that
// names nothing.
std::string output_tree_of(const std::string& target);

// Whether an output at path (which need not exist yet; for a folder, its
// files too) lies clear of every input: 0, or -1 with the reason in *why
// ("it is the disk RR.img itself", "it lies inside /mnt/win98, which the
// run scans").
int output_check(const std::string& path, const OUTPUT_INPUTS& in, std::string* why);
// The same for an output opened already: fd open on it (or -1 before it is
// made), dir open on the folder it lies in, path its name as given. The
// answer holds for the very file and folder the descriptors stand for.
int output_check_open(int dir, int fd, const std::string& path, const OUTPUT_INPUTS& in, std::string* why);
