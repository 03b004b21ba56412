// The run's flags and counters, and the console operations through which
// every part of the scan reports. The lowest floor of the logic: it calls
// only the platform, and everything above may include it.
#pragma once

#include <cstdint>

extern int16_t Repair;         // 1: the run cleans what it finds
extern int16_t DryRun;         // 1: the repair is made on a copy in memory: nothing reaches the disk
extern int16_t ShowHelp;       // 1: print the usage text, scan nothing
extern int16_t PrintScanning;  // 1: a line stands below the progress line
extern int16_t WSockDeleted;   // 1: a patched sockets library was deleted
extern int32_t VirusFound;
extern int32_t FilesScanned;
extern int32_t VirusRemoved;
extern int32_t cy;          // screen row of the progress line
extern int16_t RunFailed;   // 1: something could not be done (exit status 2)
extern int32_t ImagesMet;   // files of a host walk that hold a disk image or a container
extern int32_t PassedOver;  // files of the disks' folders that hold none, set by the host's entry

// 1: a read-only program is made writable for its repair, then read-only again.
extern int16_t RepairReadOnly;

// The run's report for scripts, when one is asked for: the host's entry
// sets ScanReport, and every part of the scan tells it what it tells the
// screen. Null otherwise, so that a run without a report does no work for it.
struct REPORT_HOOKS {
    // A file got a verdict, before anything is done to it. FileHandle is
    // the scan's own, still open on the file scanned: what the report reads
    // of the file, it reads through that handle, never by the name again.
    void (*verdict)(const char* FileName, const char* VirName, int FileHandle);
    // One step of what was done to it: an outcome word of the screen
    // ("removed", "renamed", ...), the new path or null, a reason or null.
    void (*outcome)(const char* Action, const char* NewName, const char* Reason);
    // The file's scan is over: its record is written.
    void (*fileEnd)();
    // What could not be opened or read, and why.
    void (*error)(const char* What, const char* Path);
};
extern const REPORT_HOOKS* ScanReport;

// Opens a new progress line when a message stands below the last one
// (PrintScanning 1), and notes its row in cy.
void OpenProgressLine();
// Shows a name on the progress line, opening a new one if a message stands below.
void DisplayFileName(const char* FileName);
// Kind 1: the line about a file that cannot be opened.
void DisplayError(const char* FileName, uint8_t Type);
// The verdict line for a virus form found; counts it. The line is left open.
void DisplayVirName(const char* VirName);
// Says a path was passed over for its length, and counts it as a failure.
void DisplayTooLong(const char* Path);
// Says a level or a run could not get its memory, and counts it as a failure.
void DisplayNoMemory();
// The lasting line that opens a disk's part of the screen; closes the progress line.
void DisplayDisk(const char* Name);
