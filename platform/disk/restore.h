// The restore of a disk from its undo file (undo.h): the file and every
// saved sector checked against the disk before the first write, then each
// saved sector given back its old bytes where it still holds what the
// repair left.
#pragma once

#include <string>

struct BLOCK_SOURCE;

// What a restore did.
struct UNDO_RESTORED {
    long putBack = 0;     // sectors written back
    long already = 0;     // sectors the repair wrote that held their old bytes already
    std::string changed;  // the sectors changed since the repair, as "N" or "N-M", comma-separated
    long changedCount = 0;
    bool refused = false;   // nothing written, for the sectors changed since
    long wouldPutBack = 0;  // then: the sectors a partial restore would put back
};
// Restores the disk open for writing in disk from the undo file at path,
// which must be a regular file of the running user's own that no other
// user can write. Checked before anything is written: the header against
// the disk (size, sector size, first sector), every record (its checksum,
// its kind, its place on the disk; a last record that does not check, with
// nothing readable after it, is the end a cut tore, and dropped: its write
// never came), and every saved sector: each holds its old bytes, or what
// the repair wrote there, or was changed since. Then each saved sector that
// holds what the repair wrote is given its old bytes, when none was changed
// since, or when partial, leaving those. 0 with *out filled (writes
// flushed), or -1 with a one-line reason in *why: a refusal before
// anything was written (with out->refused when sectors were changed
// since, out then naming them), or a write that failed.
int undo_restore(const char* path, BLOCK_SOURCE& disk, bool partial, UNDO_RESTORED* out, std::string* why);
