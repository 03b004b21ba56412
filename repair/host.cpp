#include "repair/repair.h"

#include <cstring>

#include "detect/detect.h"
#include "detect/layout.h"
#include "platform/dos.h"

// Unsigned arithmetic wraps, so 1 minus 2 gives 0xFFFFFFFF, just as a 32-bit register would.
uint32_t PerformMTXOperation(int16_t OpCode, uint32_t Key, uint32_t Value) {
    switch (OpCode) {
    case 1: return Value ^ Key;
    case 2: return Value - Key;
    case 3: return Value + Key;
    default: return Value;  // never reached: unknown steps are not repaired
    }
}

namespace {

// The bytes are the x86 opcodes for xor, sub and add on EAX with a 32-bit immediate. Zero marks a
// step that RepairMTX refuses to repair.
int16_t OperationCode(uint8_t Byte) {
    switch (Byte) {
    case 0x35: return 1;
    case 0x2D: return 2;
    case 0x05: return 3;
    default: return 0;
    }
}

// Little-endian whatever the host or alignment: 78 56 34 12 gives 0x12345678. Widening before the
// shift keeps a top byte of 0x80 or more out of signed overflow.
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Whether the image's headers and its whole section table lie before
// Offset, so that neither the patch nor the cut can touch them.
bool HeadersBefore(int FileHandle, uint32_t Offset) {
    int32_t Table = PE_GetSectionHeaderOffset(FileHandle);
    int16_t Count = PE_GetNumberOfSections(FileHandle);
    if (Table < 0 || Count < 1) return false;
    // Summed in 64 bits so it cannot wrap: a table at 0x200 with three 40-byte headers ends at
    // 0x278.
    uint64_t End = static_cast<uint64_t>(Table) + static_cast<uint64_t>(Count) * sizeof(SECTION_HEADER);
    return End <= Offset;
}

// Reads back what the repair meant to leave: the patch, the header, the length.
bool Verify(int FileHandle, uint32_t VirStartPosition, const uint8_t* Patch, const BODY_CUT& Cut, int32_t VirOffset) {
    uint8_t Back[mtx::kPatchLength];
    if (!SeekFromStart(FileHandle, static_cast<int32_t>(VirStartPosition)) ||
        dos_read(FileHandle, Back, sizeof Back) != static_cast<int32_t>(sizeof Back) ||
        std::memcmp(Back, Patch, sizeof Back) != 0)
        return false;
    SECTION_HEADER Want = ShrunkHeader(Cut, VirOffset), Got;
    if (!SeekFromStart(FileHandle, Cut.SectionOffset) ||
        dos_read(FileHandle, &Got, sizeof Got) != static_cast<int32_t>(sizeof Got) ||
        std::memcmp(&Got, &Want, sizeof Got) != 0)
        return false;
    return dos_filelength(FileHandle) == VirOffset;
}

// Everything a repair writes, decided before its first write.
struct MTX_PLAN {
    int Match;  // start position in the tail window
    uint32_t VirStartPosition;
    int32_t VirOffset;  // the cut: where the body begins
    BODY_CUT Cut;
    uint8_t Patch[mtx::kPatchLength];
    bool Patched;  // the patch already stands: a repair cut short
};

// The checks both kinds of plan share, once Match is known: the cut, and
// the image's headers and the patch inside what stays.
bool PlanCut(int FileHandle, int64_t Length, int Match, MTX_PLAN* Plan) {
    Plan->Match = Match;
    Plan->VirStartPosition =
        static_cast<uint32_t>(Length) - static_cast<uint32_t>(mtx::kTailFromEnd) + static_cast<uint32_t>(Match);
    Plan->VirOffset = static_cast<int32_t>(Plan->VirStartPosition + mtx::kBodyPastStart);
    return PlanBodyCut(FileHandle, Plan->VirOffset, &Plan->Cut) &&
           Plan->VirStartPosition >= Plan->Cut.Header.PointerToRawData &&
           HeadersBefore(FileHandle, Plan->VirStartPosition);
}

// The jump patch a decryptor gives (At: its start in the window; its first
// byte is not looked at): false when a step is none of the three.
bool PatchFromDecryptor(const uint8_t* At, uint8_t* Patch) {
    uint8_t OrgBytes[mtx::kSavedLength];
    std::memcpy(OrgBytes, At + mtx::kSavedAt, sizeof OrgBytes);
    uint32_t Key1 = Get32(At + mtx::kStepKey[0]), Key2 = Get32(At + mtx::kStepKey[1]),
             Key3 = Get32(At + mtx::kStepKey[2]);
    int16_t Opt1 = OperationCode(At[mtx::kStepOp[0]]), Opt2 = OperationCode(At[mtx::kStepOp[1]]),
            Opt3 = OperationCode(At[mtx::kStepOp[2]]);
    if (Opt1 == 0 || Opt2 == 0 || Opt3 == 0) return false;
    for (size_t Word = 0; Word < 2; ++Word) {
        uint32_t TmpValue = Get32(OrgBytes + 4 * Word);
        TmpValue = PerformMTXOperation(Opt1, Key1, TmpValue);
        TmpValue = PerformMTXOperation(Opt2, Key2, TmpValue);
        TmpValue = PerformMTXOperation(Opt3, Key3, TmpValue);
        Put32(OrgBytes + 4 * Word, TmpValue);
    }
    uint32_t CallValue = Get32(OrgBytes + mtx::kSavedAddress);
    // The jump through the saved address, then no-operations to the end.
    Patch[0] = mtx::kPatchOpcode[0];
    Patch[1] = mtx::kPatchOpcode[1];
    Put32(Patch + mtx::kPatchJump, CallValue);
    std::memset(Patch + mtx::kPatchJump + mtx::kPatchAddress, mtx::kNoOperation, mtx::kPatchPadding);
    return true;
}

// Whether the decryptor's own bytes from From on stand at At: the pattern
// bytes and the three operation bytes, all that is known of them.
bool DecryptorFrom(const uint8_t* At, int From) {
    for (const mtx::PATTERN_BYTE& b : mtx::kPattern)
        if (b.At >= From && At[b.At] != b.Byte) return false;
    for (int Op : mtx::kStepOp)
        if (Op >= From && OperationCode(At[Op]) == 0) return false;
    return true;
}

// The bytes of the patch from its start in the window at At, as far as a
// write of it reached before a stop: the whole patch, or the first part of
// it over the rest of the decryptor (on a disk image a write is split where
// the file's clusters are not next to each other). Fills Patch with the
// whole patch that is to stand there.
bool PatchBegun(const uint8_t* At, uint8_t* Patch) {
    if (At[0] != mtx::kPatchOpcode[0]) return false;
    // A write that stopped before the first step left the steps and the
    // saved bytes: the patch is made from them again.
    if (DecryptorFrom(At, 1) && PatchFromDecryptor(At, Patch)) return true;
    // Past them, the jump and its address are written, no-operations follow
    // as far as the write went, then the decryptor's own bytes.
    if (At[1] != mtx::kPatchOpcode[1]) return false;
    int k = mtx::kPatchJump + mtx::kPatchAddress;
    while (k < mtx::kPatchLength && At[k] == mtx::kNoOperation) ++k;
    // A write that stopped before the first step left the steps: that is
    // the case above, or no patch at all.
    if (k < mtx::kStepOp[0]) return false;
    if (k < mtx::kPatchLength && !DecryptorFrom(At, k)) return false;
    std::memcpy(Patch, At, mtx::kPatchJump + mtx::kPatchAddress);
    std::memset(Patch + mtx::kPatchJump + mtx::kPatchAddress, mtx::kNoOperation, mtx::kPatchPadding);
    return true;
}

}  // namespace

int FindCutShort(const uint8_t* Window, uint8_t* Patch) {
    for (int p = 0; p <= mtx::kRepairLastStart; ++p) {
        const void* Hit =
            std::memchr(Window + p, mtx::kPatchOpcode[0], static_cast<size_t>(mtx::kRepairLastStart - p) + 1);
        if (!Hit) return -1;
        p = static_cast<int>(static_cast<const uint8_t*>(Hit) - Window);
        if (PatchBegun(Window + p, Patch)) return p;
    }
    return -1;
}

namespace {

// The plan of a repair from the decryptor (the window read into Window).
bool PlanFromDecryptor(const uint8_t* Window, int FileHandle, int64_t Length, MTX_PLAN* Plan) {
    int Match = FindDecryptor(Window, mtx::kRepairLastStart);
    if (Match < 0 || !PatchFromDecryptor(Window + Match, Plan->Patch) || !PlanCut(FileHandle, Length, Match, Plan))
        return false;
    // A section that already stops short of the end of the file is taken
    // only where it ends exactly at the cut: the header of a repair cut
    // short before its patch was written.
    if (Plan->Cut.Shrunk && static_cast<uint64_t>(Plan->Cut.Header.PointerToRawData) + Plan->Cut.Header.SizeOfRawData !=
                                static_cast<uint64_t>(Plan->VirOffset))
        return false;
    Plan->Patched = false;

    // However far the patch's write gets, the window must read as a repair
    // cut short here, and as no other: no patch below this one for the
    // finish to take, and no decryptor left above it whose repair the shrunk
    // header would fit. (One left that it does not fit only makes the
    // program found again, and quarantined, should the repair stop there.)
    SECTION_HEADER Shrunk = ShrunkHeader(Plan->Cut, Plan->VirOffset);
    const uint64_t End = static_cast<uint64_t>(Shrunk.PointerToRawData) + Shrunk.SizeOfRawData;
    uint8_t After[mtx::kTailWindow], Finish[mtx::kPatchLength];
    std::memcpy(After, Window, sizeof After);
    for (int k = 0; k < mtx::kPatchLength; ++k) {
        After[Match + k] = Plan->Patch[k];
        if (FindCutShort(After, Finish) != Match || std::memcmp(Finish, Plan->Patch, sizeof Finish) != 0) return false;
        int Next = FindDecryptor(After, mtx::kRepairLastStart);
        if (Next >= 0 && End == static_cast<uint64_t>(Plan->VirOffset) + static_cast<uint64_t>(Next - Match))
            return false;
    }
    return true;
}

// The plan of the finish of a repair cut short (the window in Window):
// the patch begun, the header shrunk; the rest of the patch and the cut
// are left.
bool PlanFromPatch(const uint8_t* Window, int FileHandle, int64_t Length, MTX_PLAN* Plan) {
    if (FindDecryptor(Window, mtx::kHostLastStart) >= 0) return false;
    int Match = FindCutShort(Window, Plan->Patch);
    if (Match < 0 || !PlanCut(FileHandle, Length, Match, Plan) || !Plan->Cut.Shrunk) return false;
    Plan->Patched = std::memcmp(Window + Match, Plan->Patch, sizeof Plan->Patch) == 0;
    return true;
}

using PLANNER = bool (*)(const uint8_t*, int, int64_t, MTX_PLAN*);

OUTCOME CarryOpen(RUN* Run, int FileHandle, PLANNER Planner) {
    // Everything is decided before the first write; until then a refusal
    // leaves the file as it was.
    int64_t Length = dos_filelength(FileHandle);
    MTX_PLAN Plan;
    if (Length > 0x7FFFFFFF || !ReadTailWindow(FileHandle, Run->ScanBuffer) ||
        !Planner(Run->ScanBuffer, FileHandle, Length, &Plan)) {
        dos_close(FileHandle);
        return OUTCOME_NOT_REPAIRED;
    }

    // Each step is on the disk before the next begins: the header (the
    // decryptor still stands, so a scan still finds the program), the patch
    // in one write (the program now reads as a repair cut short), the cut.
    bool Done = ShrinkSection(FileHandle, Plan.Cut, Plan.VirOffset) == 1 &&
                (Plan.Patched ||
                 (SeekFromStart(FileHandle, static_cast<int32_t>(Plan.VirStartPosition)) &&
                  dos_write(FileHandle, Plan.Patch, sizeof Plan.Patch) == static_cast<int32_t>(sizeof Plan.Patch) &&
                  dos_commit(FileHandle) == 0)) &&
                CutBody(FileHandle, Plan.VirOffset) == 1 &&
                Verify(FileHandle, Plan.VirStartPosition, Plan.Patch, Plan.Cut, Plan.VirOffset);
    // The close is where a disk kept with an undo file gets the change.
    Done = dos_close(FileHandle) == 0 && Done;
    return Done ? OUTCOME_REMOVED : OUTCOME_REPAIR_FAILED;
}

OUTCOME Carry(RUN* Run, const char* FileName, PLANNER Planner) {
    int FileHandle = dos_open_rw(FileName);
    if (FileHandle < 0) return OUTCOME_UNABLE_TO_OPEN;
    return CarryOpen(Run, FileHandle, Planner);
}

}  // namespace

OUTCOME RepairMTX(RUN* Run, const char* FileName) { return Carry(Run, FileName, PlanFromDecryptor); }

OUTCOME FinishMTXRepair(RUN* Run, const char* FileName) { return Carry(Run, FileName, PlanFromPatch); }

OUTCOME RepairMTXOpen(RUN* Run, int FileHandle) { return CarryOpen(Run, FileHandle, PlanFromDecryptor); }

OUTCOME FinishMTXRepairOpen(RUN* Run, int FileHandle) { return CarryOpen(Run, FileHandle, PlanFromPatch); }

int CheckForMTXBody(RUN* Run, int FileHandle) {
    if (!LastSectionWritable(FileHandle)) return 0;
    int64_t Length = dos_filelength(FileHandle);
    if (Length > 0x7FFFFFFF || !ReadTailWindow(FileHandle, Run->ScanBuffer)) return 0;
    MTX_PLAN Plan;
    return PlanFromPatch(Run->ScanBuffer, FileHandle, Length, &Plan) ? 1 : 0;
}

int CutShortAfterVerdict(RUN* Run, int FileHandle) {
    // Only a window that holds a patch begun is looked at further.
    uint8_t Patch[mtx::kPatchLength];
    return FindCutShort(Run->ScanBuffer, Patch) >= 0 && CheckForMTXBody(Run, FileHandle) == 1 ? 1 : 0;
}
