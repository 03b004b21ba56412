// The run's record: its switches, its counters, the report's hooks and the
// one work buffer. The run's entry owns it and hands it by pointer to the
// walk, the scan and the repair; a fresh record (RUN Run{}) is a run with
// every switch off, every counter at 0 and the archive limits at their
// defaults.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dos.h"
#include "run/outcome.h"

// Archives: what one may make the run do, by default (the --help text
// says these), and how many levels of archives inside archives are entered.
// The memory a reader may hold keeps the run's peak under 64 MiB.
constexpr ARC_LIMITS kArcLimits = {uint64_t{512} << 20, uint64_t{4} << 30, 100000, uint64_t{48} << 20};
constexpr int16_t kArcDepth = 8;
// The most levels --max-depth takes.
constexpr int16_t kArcDepthMost = 32;

// Where a member being scanned lies: the file on the drive whose archive
// holds it, and the members of archives inside that one that lead to it,
// the member itself last.
struct MEMBER_PLACE {
    const char* Outer;  // the file's DOS path, as the screen shows it; a CD image's drive ("D:")
    bool OnCd;          // Outer is a CD image's drive, which holds the first level as its files
    bool Editing;       // the archive holding the member is to be written again: the report holds its records
    int16_t Count;      // levels in use in Levels
    const ARC_FIND* Levels[kArcDepthMost + 1];
};

// The run's report for scripts, when one is asked for: every part of the
// scan tells it what it tells the screen. Context is the report's own
// state, as the record holds it (ReportContext).
struct REPORT_HOOKS {
    // A file got a verdict, before anything is done to it. FileHandle is
    // the scan's own, still open on the file scanned: what the report reads
    // of the file, it reads through that handle, never by the name again.
    // Place: where the file lies when it is a member of an archive, else null.
    void (*verdict)(void* Context, const char* FileName, const char* VirName, int FileHandle,
                    const MEMBER_PLACE* Place);
    // One step of what was done to it, and the new path or null.
    void (*outcome)(void* Context, OUTCOME Outcome, const char* NewName);
    // The file's scan is over: its record is written. Repair: the run's switch.
    void (*fileEnd)(void* Context, int16_t Repair);
    // The archive whose members' records were held (MEMBER_PLACE's Editing)
    // was written again (Written 1), or not (0, Reason says why): the held
    // records are written as what became of them.
    void (*archiveEnd)(void* Context, int16_t Written, const char* Reason);
    // What could not be opened or read, and why; Path may be null, and
    // Reason (the words of an archive's reader) too.
    void (*error)(void* Context, RUN_ERROR Error, const char* Path, const char* Reason);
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

    // Archives: the limits of each, and the most levels entered.
    ARC_LIMITS ArcLimits = kArcLimits;
    int16_t ArcDepth = kArcDepth;

    // The report's hooks and its state; null when there is no report, so
    // that a run without one does no work for it.
    const REPORT_HOOKS* ScanReport;
    void* ReportContext;

    // The one work buffer.
    uint8_t ScanBuffer[kScanBufferSize];
};
