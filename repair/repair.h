// Disinfection: host repair, virus body removal, quarantine rename and the
// deletion of component files. Nothing is reported as done that was not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pefile/pefile.h"
#include "run/run.h"

// Repairs an infected program in place (the caller has closed its handle),
// with the run's work buffer. OUTCOME_REMOVED: patched and cut.
// OUTCOME_NOT_REPAIRED: refused before its first write; OUTCOME_UNABLE_TO_OPEN:
// it could not be opened; the file is byte for byte as it was in both.
// OUTCOME_REPAIR_FAILED: a write failed or did not hold. The caller says it.
// The writes go out in an order in which a stop after any of them leaves
// the program as it was, or in a state the next scan still finds: the
// section header first (the decryptor still stands), then the patch (a
// program whose repair was cut short, CheckForMTXBody), then the cut.
OUTCOME RepairMTX(RUN* Run, const char* FileName);
// The lowest start position from 0 to 947 at which a tail window holds a
// jump patch begun: the whole patch (FF 25, an address, 34 no-operations),
// or the part of it a split write reached with the decryptor's own bytes
// after it. Patch gets the whole patch that is to stand there. -1 for none.
int FindCutShort(const uint8_t* Window, uint8_t* Patch);
// 1 when an open program is one whose repair was cut short: no decryptor in
// its tail window, a patch begun at a start position (FindCutShort), the
// holding section's header already shrunk to end at or past the cut but
// before the end of the file, the body still behind the patch, and
// everything else as the repair checks it before it begins. Moves the
// position, overwrites the start of the run's ScanBuffer.
int CheckForMTXBody(RUN* Run, int FileHandle);
// After a verdict of VERDICT_NO_DECRYPTOR (the tail window in the run's
// ScanBuffer): 1 when that window holds a patch begun and the program is
// one whose repair was cut short (CheckForMTXBody), else 0.
int CutShortAfterVerdict(RUN* Run, int FileHandle);
// Finishes the repair of such a program: the rest of the patch, the cut;
// the outcome as RepairMTX's.
OUTCOME FinishMTXRepair(RUN* Run, const char* FileName);
// The same two on a file the caller opened for reading and writing (a
// member of an archive, copied out), closed here.
OUTCOME RepairMTXOpen(RUN* Run, int FileHandle);
OUTCOME FinishMTXRepairOpen(RUN* Run, int FileHandle);
// One step of the decryptor on Value: 1 xor, 2 subtract, 3 add Key, modulo 2^32.
uint32_t PerformMTXOperation(int16_t OpCode, uint32_t Key, uint32_t Value);

// What the cut needs, decided before anything is written: the section whose
// raw data holds the cut offset, by its index in the table.
struct BODY_CUT {
    int16_t Index;
    int32_t SectionOffset;  // file offset of its header
    SECTION_HEADER Header;  // as it stands now
    int32_t FileLength;
    int16_t Shrunk;  // 1: its raw data already ends before the end of the file
};
// 1 when the body from VirOffset to the end of the file can be cut: a
// section's raw data holds VirOffset and reaches the end of the file (or,
// Shrunk, ends before it), and no other section's raw data lies past
// VirOffset. Refused as well: a section that, shrunk by the body, would
// still reach the end of the file.
int PlanBodyCut(int FileHandle, int32_t VirOffset, BODY_CUT* Cut);
// The holding section's header as the cut leaves it: SizeOfRawData reduced
// by the bytes cut, unless it was Shrunk already.
SECTION_HEADER ShrunkHeader(const BODY_CUT& Cut, int32_t VirOffset);
// Writes that header in place and flushes it (nothing when Shrunk). 1 when done.
int ShrinkSection(int FileHandle, const BODY_CUT& Cut, int32_t VirOffset);
// Cuts the file at VirOffset and flushes. 1 when done.
int CutBody(int FileHandle, int32_t VirOffset);
// Shrinks the holding section's SizeOfRawData by the bytes cut, writing its
// header back in place, then cuts the file at VirOffset. 1 when every step
// reported success.
int ClearVirNReduceSz(int FileHandle, int32_t VirOffset);

// The longest quarantine name, in characters: it fits a MAXPATH buffer.
constexpr size_t kQuarantineMax = 79;
// The quarantine name of fpath (the path upper-cased, its extension's first
// letter "V", or ".vir" added) into temp (kQuarantineMax + 1 bytes). 0
// formed; 1 none, the extension already begins with "V"; -1 it would not fit.
int QuarantineName(const char* fpath, char* temp);
// The quarantine name of fpath when the first is taken: the path upper-cased
// with the extension ".VX0" to ".VX9" (Number 0 to 9) in place of its own,
// or added where it has none, into temp (kQuarantineMax + 1 bytes). 0
// formed; 1 none, the extension already begins with "V"; -1 it would not fit
// or Number is out of range.
int QuarantineSeriesName(const char* fpath, int Number, char* temp);
// Gives an unrepairable program the first free name of its quarantine
// series: QuarantineName's, then QuarantineSeriesName's 0 to 9. No file is
// ever replaced or deleted: a name that is taken, whatever it holds, passes
// on to the next. 0 renamed, the new path in NewName (MAXPATH bytes, may be
// null); 1 left as it is, its extension already beginning with "V"; -1 when
// the rename could not be made (every name taken, the path too long, or the
// rename refused).
int ChangeFileName(const char* fpath, char* NewName = nullptr);
// Clears a component's attributes and deletes it. 0 when it is gone.
int DeleteInfection(const char* FileName);
