// The scan of one file, from its open to what became of it.
#pragma once

#include <cstdint>

#include "run/run.h"

// Scans one PE file by its full path (upper-cased in place): the verdict,
// then, under /REPAIR, the repair, the deletion or the quarantine, each
// said and counted in the run. 1 or -1. Attached, when given, gets where
// the program's attached archive begins (a self-extractor's), -1 for none.
int ScanFile(RUN* Run, char* FileName, int64_t* Attached = nullptr);
// Scans a member of an archive open on FileHandle: Shown is its name as the
// screen shows it (the archives and the member, joined by ">"), MemberPath
// its path in the archive, upper-cased (what the tests of the path see),
// Place where it lies, for the report, and Find the archive's search. Under
// /REPAIR what is found is said to stay as it is, unless Changes is given
// (an archive to be written again): then it is repaired, dropped or renamed
// in the archive, each change asked of the search and counted in Changes,
// and made when the archive is written. 1 or -1; -2 when a read
// of the member failed (the search is then over, Find says why), nothing
// said.
int ScanMember(RUN* Run, int FileHandle, const char* Shown, const char* MemberPath, const MEMBER_PLACE* Place,
               ARC_FIND* Find, struct ARCHIVE_CHANGES* Changes);

// What a repair inside an archive that is to be written again asked of it,
// and moved in the run, so that a write that fails takes it back.
struct ARCHIVE_CHANGES {
    int32_t Asked;          // changes asked for
    int32_t Removed;        // of them repairs, counted in VirusRemoved
    int16_t LibraryBefore;  // WSockDeleted before the archive's first change
};
