// The scan of one file, from its open to what became of it.
#pragma once

#include "run/run.h"

// Scans one PE file by its full path (upper-cased in place): the verdict,
// then, under /REPAIR, the repair, the deletion or the quarantine, each
// said and counted in the run. 1 or -1.
int ScanFile(RUN* Run, char* FileName);
