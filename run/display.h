// The console operations through which every part of the scan reports,
// each telling the report what it tells the screen.
#pragma once

#include <cstdint>

#include "run/outcome.h"
#include "run/run.h"

// Opens a new progress line when a message stands below the last one
// (PrintScanning 1), and notes its row in cy.
void OpenProgressLine(RUN* Run);
// Shows a name on the progress line, opening a new one if a message stands below.
void DisplayFileName(RUN* Run, const char* FileName);
// Kind 1: the line about a file that cannot be opened.
void DisplayError(RUN* Run, const char* FileName, uint8_t Type);
// The verdict line for a virus form found; counts it. The line is left open.
void DisplayVirName(RUN* Run, const char* VirName);
// Says a path was passed over for its length, and counts it as a failure.
void DisplayTooLong(RUN* Run, const char* Path);
// Says a level or a run could not get its memory, and counts it as a failure.
void DisplayNoMemory(RUN* Run);
// Says a file is too large to scan, and counts it as a failure.
void DisplayTooLarge(RUN* Run, const char* FileName);
// Says an archive, or a member of one, could not be read, with the
// reader's reason and words; counts it as a failure.
void DisplayNotRead(RUN* Run, const char* Path, const char* Reason, const char* Message);
// Says an archive could not be written again, and why: nothing in it was
// changed, whatever its members' lines said; counts it as a failure.
void DisplayNotWritten(RUN* Run, const char* Path, const char* Reason);
// The lasting line that opens a disk's part of the screen; closes the progress line.
void DisplayDisk(RUN* Run, const char* Name);
// Says one outcome on the verdict's line (or below it) as the table words
// it for this run, tells the report, and moves its counters. NewName: the
// new path of a file renamed, whose last component the screen shows; for
// a member of an archive left as it is, the archive's format.
void DisplayOutcome(RUN* Run, OUTCOME Outcome, const char* NewName = nullptr);
