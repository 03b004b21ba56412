// The tests of one open file, in their order, and the verdict they give.
#pragma once

#include <cstdint>

#include "run/run.h"

// How the tests of one open file ended.
enum VERDICT : int16_t {
    VERDICT_NOT_SCANNED = -1,  // no entry offset, or the entry window could not be read
    VERDICT_CLEAN = 0,         // scanned, nothing found
    VERDICT_PATCH,
    VERDICT_BACKDOOR,
    VERDICT_DROPPER,
    VERDICT_HOST,
    VERDICT_BODY,  // a program whose repair was cut short: the body is still there
    // Scanned, nothing found, and the tail window of a program whose last
    // section is writable stands in ScanBuffer with no decryptor: the
    // repair says whether its repair was cut short (VERDICT_BODY) or not
    // (VERDICT_CLEAN).
    VERDICT_NO_DECRYPTOR,
};

// The name of a virus form found (VERDICT_PATCH to VERDICT_BODY).
const char* VerdictName(VERDICT Verdict);

// The tests, in their order, on a file open for reading; the first that
// answers yes decides. FileName is the upper-cased path, FileLength the
// file's length (at most 0x7FFFFFFF).
VERDICT Examine(RUN* Run, int FileHandle, const char* FileName, int64_t FileLength);
