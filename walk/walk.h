// The directory walk and the file-kind probe.
#pragma once

#include <cstdint>

#include "run/run.h"

// Walks the scan mask: its directory and every directory below it.
void FCount(RUN* Run, const char* FileMask);
// One level: the files that match the mask, then each subdirectory, each
// walked with a mask of its own.
void FileCnt(RUN* Run, const char* FileMask);
// 3: a PE image; 4: an archive or a CD image (and no PE image); 5: an
// archive or compressed file of a format no reader here reads (said); 1:
// an MZ file that is not PE; -1: cannot be opened (said), or no complete
// MZ header. A disk image on the host counts in
// ImagesMet.
int16_t GetFileType(RUN* Run, const char* FileName);
