// The tests' way to put a disk image under the drive in-process, as
// driver/main.cpp does for -i: one image at a time, said on stderr as the
// program says it.
#pragma once

#include <string>
#include <vector>

#include "platform/fat/image.h"

// Opens the image (for a repair when write) and mounts its volumes as the
// drive, after unmounting the one before. 0, or -1 with the reason in *why.
int image_mount(const char* path, bool write, std::string* why);
// Ends the use of the mounted image, if any: the drive goes back to the
// host, what is pending is written, the image closed.
void image_unmount();
// The volumes of the mounted image, in the order of their letters.
const std::vector<IMAGE_VOLUME>& image_volumes();
// Whether a repair was refused for the mounted image or one of its drives.
bool image_write_refused();
// The FAT image mounted (closed when none is).
FAT_IMAGE& image_mounted();
