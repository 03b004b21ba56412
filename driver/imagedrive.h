// The image drive as the host puts it together: a disk image's block
// source, the FAT image over it, the FAT backend over that and the drive on
// top, with the clock and the wording of what the FAT image reports. Used
// by driver/main.cpp for -i, and by the tests to mount an image in-process.
#pragma once

#include <string>
#include <vector>

#include "platform/disk/directread.h"
#include "platform/fat/image.h"

// Opens the image at path (for a repair when write) with its direct reads
// (fd, which this takes; -1 for none) as the drive, reading ahead up to
// readAhead bytes (0: none). 0, or -1 with the reason in *why and nothing
// left open.
int MountImage(FAT_IMAGE* img, const char* path, bool write, int direct, std::vector<IMAGE_EXTENT> map,
               size_t readAhead, std::string* why);
// Ends the run's use of the image: the drive lets go of its directories and
// handles first (it goes back to the host), then what is pending is written
// and the image closed. Nothing when the image is not open.
void UnmountImage(FAT_IMAGE* img);
