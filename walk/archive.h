// The scan inside archives and CD images: each member a file, each archive
// inside another entered in turn, down to the run's depth.
#pragma once

#include <cstdint>

#include "run/run.h"

// Scans the members of the archive the file FileName holds, from offset At
// on (0; or where a self-extractor's attached archive begins). What cannot
// be read is said, named, with its reason.
void ScanArchiveFile(RUN* Run, const char* FileName, int64_t At);

// Scans a CD image open on Handle as the drive Letter, read-only: its
// members are shown as the drive's files ("D:\\SETUP.EXE"). Under, when
// not empty, is the one folder or file to scan (a DOS path on the drive,
// without its letter, upper case).
void ScanCdImage(RUN* Run, int Handle, char Letter, const char* Under);

// Scans the members of the archive open on Handle (the caller's), shown
// as Shown: an archive named as a disk.
void ScanArchiveOpen(RUN* Run, int Handle, const char* Shown);
