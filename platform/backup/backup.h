// The backup of a host tree's repair (--backup DIR) and its restore
// (--restore DIR). Before a file is first changed, renamed or deleted, its
// bytes are copied into DIR and flushed, and each change is written to
// DIR/manifest.jsonl: a line before it (flushed before the change is made)
// and a line once it is done. The restore reads that manifest and puts
// every file back, by name, bytes, mode, owner, time and DOS attribute,
// only into the trees it records and the user names again.
#pragma once

#include <string>
#include <vector>

#include "platform/dos/guard.h"

// Makes (0700) or takes the backup folder dir for a repair of the host
// paths targets, and writes the manifest's opening line, flushed: 0, or
// -1 with *why (dir inside a target, not ours, not writable). Nothing is
// changed by a failure but dir itself, when it was made.
int backup_open(const char* dir, const std::vector<std::string>& targets, std::string* why);
// The guard to hand the drive: each change it is told of is kept first;
// a copy or line that cannot be written refuses the change.
extern const DRIVE_GUARD kBackupGuard;
// Whether a copy or a line could not be written during the run (every
// change since was refused), with why, naming the folder.
bool backup_failed(std::string* why);
// Ends the backup: its files closed.
void backup_close();

struct RESTORE_RESULT {
    long restored = 0;                  // files put back
    long already = 0;                   // files already as they were
    std::vector<std::string> problems;  // a line for each file left alone, and why
};

// Puts back what the manifest in dir records, the last change first, into
// the trees (host folders) the user names: every tree the manifest records
// must lie within one, and each file is reached from it without following
// a link. A file that is not as the repair left it is left alone and named
// in problems. Can be run again after a kill. 0, or -1 with *why when the
// manifest cannot be read or fails a check (nothing is written then).
int backup_restore(const char* dir, const std::vector<std::string>& trees, RESTORE_RESULT* result, std::string* why);
