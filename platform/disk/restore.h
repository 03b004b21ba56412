// The restore of a disk from its undo file (undo.h): the file checked
// whole against the disk before the first write, then each saved sector
// given back its old bytes where it still holds what the repair left.
#pragma once

#include <string>

struct BLOCK_SOURCE;

// What a restore did.
struct UNDO_RESTORED {
    long putBack = 0;     // sectors written back
    long already = 0;     // sectors the repair wrote that held their old bytes already
    std::string changed;  // the sectors changed since the repair, as "N" or "N-M", comma-separated
    long changedCount = 0;
};
// Restores the disk open for writing in disk from the undo file at path
// (a regular file of the running user's own that no other user can write):
// the header checked against the disk (size, sector size, first sector),
// every record (its checksum, its kind, its place on the disk; a last
// record that does not check, with nothing readable after it, is the end
// a cut tore, and dropped: its write never came; any other damage refuses
// the whole restore), then each saved sector that holds its old bytes, or what the
// repair wrote there, is given its old bytes; any other is left. 0 with
// *out filled (writes flushed), or -1 with a one-line reason in *why: a
// refusal before anything was written, or a write that failed.
int undo_restore(const char* path, BLOCK_SOURCE& disk, UNDO_RESTORED* out, std::string* why);
