// The driver: the switches, the scan mask and the run as a whole, on top
// of the walk. The run's record, which it hands to every other part, is in
// run/run.h; the console operations they share, in run/display.h.
#pragma once

#include "driver/hostargs.h"
#include "run/display.h"
#include "run/run.h"

// Upper-cases one command-line word in place and acts on it if it is a switch.
void ProcessCmdLine(RUN* Run, char* Cmd);

// Builds the scan mask in ScanPath (MAXPATH bytes) from the first word:
// the word itself when it names a file, else the word as a directory with
// "*.*" behind it. 0 when the result would not fit.
int BuildScanMask(const char* Word, char* ScanPath);

// A run in three steps, for a run over several targets or disks, on a
// record the caller owns: a fresh one (RUN Run{}), with the host's own
// switches (DryRun, RepairReadOnly) set. RunBegin reads the switches
// (Words, upper-cased in place), prints the version line (Version) or the
// banner and, when there is no target (Targets false) or "/?" was given,
// the usage text; 1 when a scan follows, 0 when it is done.
int RunBegin(RUN* Run, char** Words, int Count, bool Targets, bool Version);
// Scans one target on the mounted drive, as typed; the counters add up.
void ScanTarget(RUN* Run, const char* Typed);
// Prints the closing report; answers the exit status (0, 1 or 2).
int RunEnd(RUN* Run);

// Sets the host's own switches of the plan (DryRun, RepairReadOnly) on a
// fresh record (RUN Run{}), before the report or the run reads them.
void RunSetUp(RUN* Run, const RUN_PLAN& Plan);
// The run of a plan on the drive mounted, the console open, on a record
// RunSetUp made ready: RunBegin with the
// plan's DOS words, then each of its targets scanned or, for a plan on
// disks, ScanDisks(Run, Ctx), which mounts each disk in turn and scans on it;
// then RunEnd. Answers the exit status (0 clean, 1 infected, 2 something
// failed); the usage text of a plan of no word at all is a failure.
int RunPlan(RUN* Run, const RUN_PLAN& Plan, void (*ScanDisks)(RUN* Run, void* Ctx) = nullptr, void* Ctx = nullptr);
