/*
 * Undoes an infection in a program file by taking the saved host bytes out of the decryptor,
 * decoding them, and writing a jump to the original address over the decryptor's start. RepairMTX
 * finds the decryptor in the file's tail through the shared ScanBuffer and plans the cut before
 * its first write. It then patches, has ClearVirNReduceSz shrink the section header and truncate
 * the file, and lets Verify read the result back. Success is counted and printed only after that
 * check passes.
 */
#include "repair/repair.h"

#include <cstring>

#include "detect/detect.h"
#include "detect/layout.h"
#include "driver/display.h"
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
    // Cut was planned before any write, so its header is still the old one. With FileLength 10000,
    // VirOffset 9000 and SizeOfRawData 4096, the header on disk must now say 3096.
    SECTION_HEADER Want = Cut.Header, Got;
    Want.SizeOfRawData -= static_cast<uint32_t>(Cut.FileLength - VirOffset);
    if (!SeekFromStart(FileHandle, Cut.SectionOffset) ||
        dos_read(FileHandle, &Got, sizeof Got) != static_cast<int32_t>(sizeof Got) ||
        std::memcmp(&Got, &Want, sizeof Got) != 0)
        return false;
    return dos_filelength(FileHandle) == VirOffset;
}

}  // namespace

int16_t RepairMTX(const char* FileName) {
    int FileHandle = dos_open_rw(FileName);
    if (FileHandle < 0) {
        con_printf("\nUnable to open file..");
        if (ScanReport) ScanReport->outcome("unable to open", nullptr, nullptr);
        return 0;
    }
    // Everything is decided before the first write; until then a refusal
    // leaves the file as it was.
    int64_t Length = dos_filelength(FileHandle);
    // The limit lets later offsets fit in int32_t. Refusals from here to the first write return 0
    // without printing or reporting.
    if (Length > 0x7FFFFFFF || !ReadTailWindow(FileHandle, ScanBuffer)) {
        dos_close(FileHandle);
        return 0;
    }
    int Match = FindDecryptor(ScanBuffer, mtx::kRepairLastStart);
    if (Match < 0) {
        dos_close(FileHandle);
        return 0;
    }
    const uint8_t* At = ScanBuffer + Match;
    uint8_t OrgBytes[mtx::kSavedLength];
    // Copied out so that decoding in place leaves ScanBuffer unchanged.
    std::memcpy(OrgBytes, At + mtx::kSavedAt, sizeof OrgBytes);
    uint32_t Key1 = Get32(At + mtx::kStepKey[0]), Key2 = Get32(At + mtx::kStepKey[1]),
             Key3 = Get32(At + mtx::kStepKey[2]);
    int16_t Opt1 = OperationCode(At[mtx::kStepOp[0]]), Opt2 = OperationCode(At[mtx::kStepOp[1]]),
            Opt3 = OperationCode(At[mtx::kStepOp[2]]);
    int32_t FileSize = static_cast<int32_t>(Length);
    // Turns an index in the tail window into a file offset: a window starting at 5000 and a match
    // at 40 give 5040.
    uint32_t VirStartPosition =
        static_cast<uint32_t>(FileSize) - static_cast<uint32_t>(mtx::kTailFromEnd) + static_cast<uint32_t>(Match);
    int32_t VirOffset = static_cast<int32_t>(VirStartPosition + mtx::kBodyPastStart);
    BODY_CUT Cut;
    // Planned here so that a refusal comes before the patch; ClearVirNReduceSz plans again for
    // itself. The decryptor must also start inside the section being cut, not before its raw data.
    if (Opt1 == 0 || Opt2 == 0 || Opt3 == 0 || !PlanBodyCut(FileHandle, VirOffset, &Cut) ||
        VirStartPosition < Cut.Header.PointerToRawData || !HeadersBefore(FileHandle, VirStartPosition)) {
        dos_close(FileHandle);
        return 0;
    }

    // The steps must run in the decryptor's order. For example, 0x10 xor 1 is 0x11, minus 2 is
    // 0x0F, plus 5 is 0x14.
    for (size_t Word = 0; Word < 2; ++Word) {
        uint32_t TmpValue = Get32(OrgBytes + 4 * Word);
        TmpValue = PerformMTXOperation(Opt1, Key1, TmpValue);
        TmpValue = PerformMTXOperation(Opt2, Key2, TmpValue);
        TmpValue = PerformMTXOperation(Opt3, Key3, TmpValue);
        Put32(OrgBytes + 4 * Word, TmpValue);
    }
    uint32_t CallValue = Get32(OrgBytes + mtx::kSavedAddress);

    // The jump through the saved address, then no-operations to the end.
    uint8_t Patch[mtx::kPatchLength];
    Patch[0] = 0xFF;
    Patch[1] = 0x25;
    Put32(Patch + mtx::kPatchJump, CallValue);
    std::memset(Patch + mtx::kPatchJump + mtx::kPatchAddress, 0x90, mtx::kPatchPadding);

    // The patch goes out in one write: a run killed half-way must not leave
    // the jump over a decryptor whose body still follows.
    bool Done = SeekFromStart(FileHandle, static_cast<int32_t>(VirStartPosition)) &&
                dos_write(FileHandle, Patch, sizeof Patch) == static_cast<int32_t>(sizeof Patch) &&
                ClearVirNReduceSz(FileHandle, VirOffset) == 1 &&
                Verify(FileHandle, VirStartPosition, Patch, Cut, VirOffset);
    dos_close(FileHandle);
    PrintScanning = 1;
    // DryRun changes only the wording here; the steps, the read-back and the counting are the
    // same.
    if (!Done) {
        con_printf(DryRun ? "  Repair would fail" : "  Repair failed");
        if (ScanReport) ScanReport->outcome("repair failed", nullptr, nullptr);
        RunFailed = 1;
        return 0;
    }
    con_printf(DryRun ? "  Would be removed" : "  Removed");
    if (ScanReport) ScanReport->outcome("removed", nullptr, nullptr);
    VirusRemoved++;
    return 1;
}
