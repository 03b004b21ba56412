// A FAT image: the object that owns one block source and the FAT volumes
// on it, with the files open on them. Several may be open at once; all of
// an image's state is in it. What it has to tell the user (a refusal to
// change a drive, a mark left) goes as a note to the report the caller
// gives, which decides how it is shown; the dates it writes come from the
// caller's clock.
#pragma once

#include <string>

#include "platform/disk/blocksource.h"
#include "platform/fat/imagestate.h"

// Finds the FAT volumes of the disk src holds (which the image takes) and
// opens the image over them. For a source opened for a repair that may
// not be written, a kImageRefused note says so. 0; or -1 with a one-line
// reason in *why and src closed (a disk with no readable FAT drive at
// all, a virtual machine container, a GPT whose headers or partition
// arrays fail their checks).
int fat_image_open(FAT_IMAGE* img, BLOCK_SOURCE src, const FAT_ENV& env, std::string* why);
// Ends the image's use: files still open are closed (their entries
// stamped), the volumes written to are marked as cleanly shut down again,
// the source closed. Leaves the image empty, to be opened again.
void fat_image_close(FAT_IMAGE* img);
// Whether a repair was refused for the image or for one of its drives.
bool fat_image_write_refused(const FAT_IMAGE& img);
// The open file of a handle, nullptr for one not open (or from an earlier use of its slot).
FAT_FILE* fat_image_file(FAT_IMAGE& img, int fd);
// A file put in a free slot: its handle, a slot index and a generation
// no earlier handle of this image object had; -EMFILE when none is free.
int fat_image_add_file(FAT_IMAGE& img, FAT_FILE f);
// Closes a file: its entry stamped when it was written to, and what it
// wrote committed to the disk (block_commit); the handle is then stale. 0,
// or a negative errno when the stamp or the commit failed.
int fat_image_close_file(FAT_IMAGE& img, int fd);
