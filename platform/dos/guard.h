// The guard of the drive's changes: a host-side record (the backup of
// platform/backup/) that is told of each change to a file before it is
// made and once it is done. A guard that refuses makes the service fail,
// with nothing changed: no change is ever made without what it asked for.
#pragma once

#include <string>

#include "platform/backend/backend.h"

// GUARD_REPLACE: another file put in the place of this one, which is then
// gone (its bytes with it); a new file made for that is no change of a file
// and is told nothing.
enum GuardAction : uint8_t { GUARD_WRITE, GUARD_ATTR, GUARD_RENAME, GUARD_UNLINK, GUARD_REPLACE };

// One change to one file. dir and host name the entry as it stands before
// the change; toDir and toHost where a rename takes it, or for a replace
// the file that takes its place. fd is the file opened for writing
// (GUARD_WRITE), else -1.
struct GUARD_CHANGE {
    GuardAction action;
    const char* dosPath;
    DirRef dir;
    const char* host;
    DirRef toDir = -1;
    const char* toHost = nullptr;
    int fd = -1;
};

struct DRIVE_GUARD {
    // Before the change: a token (>= 0) handed to after, or a negative
    // errno, and the change is not made.
    long (*before)(const GUARD_CHANGE& change);
    // After the change (rc its result: 0, or a negative errno). For a
    // write, once the file is closed.
    void (*after)(long token, const GUARD_CHANGE& change, int rc);
};

// Puts a guard over the mounted drive's changes (null for none); it holds
// until the next mount.
void drive_set_guard(const DRIVE_GUARD* guard);
