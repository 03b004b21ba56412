// The run's record: its switches, its counters, the report's hooks and the
// one work buffer. The run's entry owns it and hands it by pointer to the
// walk, the scan and the repair; a fresh record (RUN Run{}) is a run with
// every switch off and every counter at 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dos.h"
#include "run/outcome.h"

// The run's report for scripts, when one is asked for: every part of the
// scan tells it what it tells the screen. Context is the report's own
// state, as the record holds it (ReportContext).
struct REPORT_HOOKS {
    // A file got a verdict, before anything is done to it. FileHandle is
    // the scan's own, still open on the file scanned: what the report reads
    // of the file, it reads through that handle, never by the name again.
    void (*verdict)(void* Context, const char* FileName, const char* VirName, int FileHandle);
    // One step of what was done to it, and the new path or null.
    void (*outcome)(void* Context, OUTCOME Outcome, const char* NewName);
    // The file's scan is over: its record is written. Repair: the run's switch.
    void (*fileEnd)(void* Context, int16_t Repair);
    // What could not be opened or read, and why; Path may be null.
    void (*error)(void* Context, RUN_ERROR Error, const char* Path);
};

// The size of the work buffer. Each user fills its first bytes afresh and
// looks only at what its latest read delivered.
constexpr size_t kScanBufferSize = 3048;

struct RUN {
    // The switches.
    int16_t Repair;          // 1: the run cleans what it finds
    int16_t DryRun;          // 1: the repair is made on a copy in memory: nothing reaches the disk
    int16_t RepairReadOnly;  // 1: a read-only program is made writable for its repair, then read-only again
    int16_t ShowHelp;        // 1: print the usage text, scan nothing
    int16_t ShowVersion;     // 1: print the version, scan nothing

    // The screen.
    int16_t PrintScanning;  // 1: a line stands below the progress line
    int32_t cy;             // screen row of the progress line

    // The counters.
    int16_t WSockDeleted;  // 1: a patched sockets library was deleted
    int32_t VirusFound;
    int32_t FilesScanned;
    int32_t VirusRemoved;
    int16_t RunFailed;   // 1: something could not be done (exit status 2)
    int32_t ImagesMet;   // files of a host walk that hold a disk image or a container
    int32_t PassedOver;  // files of the disks' folders that hold none, set by the host's entry
    // The file named as the path when it holds a disk image, for the closing report.
    char ImageHint[MAXPATH];

    // The report's hooks and its state; null when there is no report, so
    // that a run without one does no work for it.
    const REPORT_HOOKS* ScanReport;
    void* ReportContext;

    // The one work buffer.
    uint8_t ScanBuffer[kScanBufferSize];
};
