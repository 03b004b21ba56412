// The walk over a folder of disks given with -i (a shelf): every disk image
// and container below it, found once, by descriptor, and reached again
// later only through the folders listed. And the plan's second step, which
// needs the file system: which -i word is a folder, the disks below it, and
// the refusals that depend on them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/hostargs.h"

// A folder listed below a -i folder: its name in its parent and the
// directory the listing saw; the -i folder itself is kept open, as fd.
struct FOLDER {
    int parent = -1;  // -1: a -i folder, open as fd
    std::string name;
    uint64_t dev = 0, ino = 0;
    int fd = -1;
};

// The folders of the run's -i folders, as listed; a DISK_NAME's folder is
// an index into it. The -i folders stay open for the run.
struct SHELF {
    std::vector<FOLDER> folders;
};

// The folder folders[idx] of the listing opened again from its -i folder,
// each step without following a link and checked to be the directory
// listed: its descriptor, or -1 with errno (ESTALE: no longer the folder
// listed).
int OpenFolder(const SHELF& shelf, int idx);

// The plan's second step, before anything else is done. A --restore word
// that names a folder makes the plan a folder's restore; one that names
// none, a disk's; refused when -i does not go with it (the line in
// plan->error, RUN_REFUSED). Then, but for /? and --version, each -i word
// becomes the disks of the plan: a folder every disk below it (listed in
// *shelf), anything else the disk itself; what the folders' walk says is
// kept in plan->shelfLines. A disk's restore of other than one disk, and
// --undo with other than one disk, are refused (RUN_REFUSED_REPORTED).
void PlanDisks(RUN_PLAN* plan, SHELF* shelf);
