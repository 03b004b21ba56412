// The image drive as the host puts it together: a disk image's block
// source, the FAT image over it, the FAT backend over that and the drive on
// top, with the clock and the wording of what the FAT image reports. Used
// by driver/main.cpp for -i, and by the tests to mount an image in-process.
#pragma once

#include <string>
#include <vector>

#include "platform/backend/backend.h"
#include "platform/disk/directread.h"
#include "platform/fat/image.h"

struct BLOCK_PIN;

// How a repair's writes are kept: held in memory over the image opened
// read-only (a dry run), or each sector's old bytes saved first in an undo
// file; checkWrite says whether a dry run's image must be writable.
struct IMAGE_GUARD {
    bool dryRun = false;
    bool checkWrite = true;
    const char* undo = nullptr;      // the undo file, nullptr for none
    const char* image = nullptr;     // the disk the user named (a container's file), never to be the undo file
    const BLOCK_PIN* pin = nullptr;  // a disk listed in a folder, opened as pinned there; null: by path
};

// Opens the image at path (for a repair when write) with its direct reads
// (fd, which this takes; -1 for none) as the drive, which *drive then owns,
// reading ahead up to readAhead bytes (0: none), guarded as guard says when
// write. 0, or -1 with the reason in *why and nothing left open; -2 when the
// undo file cannot be made or written (why: the file and the reason), the
// image not mounted and unchanged.
int MountImage(FAT_IMAGE* img, DRIVE_PTR* drive, const char* path, bool write, int direct,
               std::vector<IMAGE_EXTENT> map, size_t readAhead, std::string* why, const IMAGE_GUARD& guard = {});
// Ends the run's use of the image: its drive lets go of its directories and
// handles first (the host's is mounted in its place) and is released, then
// what is pending is written and the image closed. Nothing when the image is
// not open.
void UnmountImage(FAT_IMAGE* img, DRIVE_PTR* drive);
