/*
 * Locates and reads a PE program's headers by chaining offsets: the MZ header yields lfa_new, and
 * each later offset adds the size of the record before it. The readers take their offset from that
 * chain, so one call can read the MZ header again before its own record. A read that fails there
 * shows up only as the zeros its caller put in the record beforehand.
 */
#include "pefile/pefile.h"

#include <cstring>

#include "platform/dos.h"

bool SeekFromStart(int FileHandle, int32_t Offset) {
    // A negative Offset is refused first: a failed seek answers -1, which would otherwise match an
    // Offset of -1 and pass for success.
    return Offset >= 0 && dos_lseek(FileHandle, Offset, DOS_SEEK_SET) == Offset;
}

uint8_t GetDOSHeader(int FileHandle, PDOS_HEADER pDOS_Header) {
    int32_t Position = dos_tell(FileHandle);
    if (!SeekFromStart(FileHandle, 0)) return 0;
    if (dos_read(FileHandle, pDOS_Header, sizeof(DOS_HEADER)) != static_cast<int32_t>(sizeof(DOS_HEADER))) return 0;
    dos_lseek(FileHandle, Position, DOS_SEEK_SET);
    return 1;
}

int32_t PE_GetSignatureOffset(int FileHandle) {
    DOS_HEADER DosHeader;
    // The reader's result is ignored, so zeroing makes lfa_new 0 when the header breaks off before
    // that field; the chain then gives 4, 24 and 248.
    std::memset(&DosHeader, 0, sizeof DosHeader);
    GetDOSHeader(FileHandle, &DosHeader);
    return DosHeader.lfa_new;
}

// The chain adds in 32-bit two's complement, wrapping as the file's values may.
static int32_t Add32(int32_t Offset, uint32_t Amount) {
    // Added unsigned because signed overflow is undefined: 0x7FFFFFFE plus 4 becomes 0x80000002, a
    // negative offset that SeekFromStart refuses.
    return static_cast<int32_t>(static_cast<uint32_t>(Offset) + Amount);
}

int32_t PE_GetHeaderOffset(int FileHandle) { return Add32(PE_GetSignatureOffset(FileHandle), 4); }

int32_t PE_GetOptionalHeaderOffset(int FileHandle) { return Add32(PE_GetHeaderOffset(FileHandle), sizeof(PE_HEADER)); }

int32_t PE_GetSectionHeaderOffset(int FileHandle) {
    // With lfa_new 128 the chain runs 132, 152, 376.
    return Add32(PE_GetOptionalHeaderOffset(FileHandle), sizeof(PE_OPTIONAL_HEADER));
}

// Reads Size bytes at Offset into Record and puts the position back; the
// count read is not looked at. A position DOS could seek to but not read
// from delivers nothing here.
static void ReadAt(int FileHandle, int32_t Offset, void* Record, uint32_t Size) {
    int32_t Position = dos_tell(FileHandle);
    if (SeekFromStart(FileHandle, Offset)) dos_read(FileHandle, Record, Size);
    dos_lseek(FileHandle, Position, DOS_SEEK_SET);
}

uint8_t PE_GetHeader(int FileHandle, PPE_HEADER pPE_Header) {
    ReadAt(FileHandle, PE_GetHeaderOffset(FileHandle), pPE_Header, sizeof(PE_HEADER));
    return 1;
}

uint8_t PE_GetOptionalHeader(int FileHandle, PPE_OPTIONAL_HEADER pPE_Optional_Header) {
    ReadAt(FileHandle, PE_GetOptionalHeaderOffset(FileHandle), pPE_Optional_Header, sizeof(PE_OPTIONAL_HEADER));
    return 1;
}

int16_t PE_GetNumberOfSections(int FileHandle) {
    PE_HEADER Header;
    // PE_GetHeader answers 1 even when nothing was read; zeroing turns that case into a count of
    // 0.
    std::memset(&Header, 0, sizeof Header);
    PE_GetHeader(FileHandle, &Header);
    return static_cast<int16_t>(Header.NumberOfSections);
}

int32_t PE_GetAddressOfEntryPoint(int FileHandle) {
    PE_OPTIONAL_HEADER Optional;
    std::memset(&Optional, 0, sizeof Optional);
    PE_GetOptionalHeader(FileHandle, &Optional);
    return static_cast<int32_t>(Optional.AddressOfEntryPoint);
}

int16_t PE_ProbeImage(int FileHandle) {
    DOS_HEADER DosHeader;
    // The record is not initialised, so magic may be tested only after a complete read.
    if (!GetDOSHeader(FileHandle, &DosHeader) || DosHeader.magic != 0x5A4D) return -1;
    uint32_t PESignature = 0;
    bool Sought = SeekFromStart(FileHandle, DosHeader.lfa_new);
    // The position is not put back: after a full read it stands just behind the four signature
    // bytes.
    int32_t Got = Sought ? dos_read(FileHandle, &PESignature, 4) : -1;
    return Sought && Got == 4 && PESignature == 0x00004550 ? 3 : 1;
}
