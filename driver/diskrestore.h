// --restore FILE -i DISK: puts back onto a disk the sectors its undo file
// saved, the disk opened for writing as a repair opens it.
#pragma once

#include <cstdio>

// Restores the disk at image (a raw image, a device or a container) from
// the undo file at undo, saying on stderr what was refused or left as it
// is, and on out (stdout, or stderr when the report takes stdout) how many
// sectors were put back. A sector changed since the repair refuses the
// whole restore, unless partial: then the others are put back, and the
// closing line says the restore was partial. The status: 0 when every
// sector the repair wrote holds its old bytes again, 2 otherwise (nothing
// written when refused before the first write).
int RestoreDisk(const char* undo, const char* image, bool allowBacking, bool partial, FILE* out);
