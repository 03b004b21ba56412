// A disk's session in the run: its mount (a container checked and exported
// first), why it was refused or is only scanned, whether its undo file
// stopped; and the runs over the disks made of sessions, --list's and the
// scan's.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/hostargs.h"
#include "driver/imagedrive.h"
#include "driver/report.h"
#include "driver/shelf.h"
#include "platform/backend/backend.h"
#include "platform/disk/readahead.h"
#include "platform/fat/image.h"
#include "platform/term/conformat.h"
#include "run/run.h"

// What every disk of the run is mounted with.
struct DISK_ENV {
    bool allowBacking = false;  // --allow-backing: a container may read its backing files
    IMAGE_GUARD guard;          // how a repair on a disk is kept: a dry run, or an undo file
    const SHELF* shelf = nullptr;
    bool swept = false;        // what a killed run left was swept, by the run's first container
    REPORT* report = nullptr;  // the run's report, which gets a record of each disk; null: none
};

// A disk of the run, mounted: the FAT image, and what the run must say of it.
struct DISK_SESSION {
    FAT_IMAGE fat;
    DRIVE_PTR drive;                       // the drive over fat while it is mounted
    int pinned = -1;                       // a listed disk's file, found once and reopened through this
    bool vmRefused = false;                // a repair QEMU cannot write in place: only scanned
    std::string note;                      // why nothing on it is changed, for the report; "" when it may be
    const char* format = nullptr;          // a listed disk's container format, as its file says; null: raw
    size_t readAhead = kReadAheadDefault;  // the bytes its read-ahead may hold
    std::string refusal;                   // why the disk was refused, for the report; "" when mounted
    bool undoStopped = false;              // its undo file stopped taking records: the repair was stopped
    // A CD image, or an archive named as a disk: scanned read-only as its
    // members, through a host drive that serves the file's own descriptor
    // as a handle.
    bool cd = false;
    bool archive = false;
    const char* membersFormat = nullptr;  // the report's format of such a disk
    HOST_FS cdHost;
    int cdHandle = -1;
};
// The letter a CD image's drive is shown with.
constexpr char kCdLetter = 'D';
static_assert(kHostReadAhead == kReadAheadDefault);

// Mounts the disk d (for a repair when repair) as the drive and gives the
// report its record; a listed disk's folder is opened again for it, from
// its -i folder. 0, or -1 with its one line said on stderr and nothing
// left mounted or running.
int OpenDisk(const DISK_NAME& d, bool repair, DISK_ENV* env, DISK_SESSION* disk);

// Ends the run's use of the disk; true when a repair was refused on it
// (its undo file stopped among the reasons: said, and disk->undoStopped).
bool CloseDisk(DISK_SESSION* disk);

// The drive tables of the disks (--list), each with its name when named,
// on out; the status.
int ListDisks(const std::vector<DISK_NAME>& disks, DISK_ENV* env, bool named, const conformat::OemNames* oem,
              FILE* out);

// The scan of the plan's targets on each of its disks in turn, its
// sessions opened and closed here: the run's steps between RunBegin and
// RunEnd. first: the first disk, when it was mounted before the run began.
struct DISK_SCAN {
    const RUN_PLAN* plan = nullptr;
    DISK_ENV* env = nullptr;
    DISK_SESSION* first = nullptr;
    bool undoStopped = false;  // an undo file stopped during the run: the run ends with status 2
};
// Scans as DISK_SCAN says, on the run's record; ctx is the DISK_SCAN.
void ScanDisks(RUN* Run, void* ctx);
