// PEFILE: the records of an MZ/PE program's headers and the readers that
// locate and read them. Nothing is cached: every call reads the file as it
// stands at that moment, through the caller's open handle.
//
// Results: flags are 1 for done, 0 for not done; offsets and addresses are
// signed 32-bit values (a relative virtual address is carried bit for bit);
// lookups answer -1 for none.
#pragma once

#include <cstdint>

#pragma pack(push, 1)

struct DOS_HEADER {
    uint16_t magic;  // 0x5A4D, "MZ"
    uint16_t cblp;
    uint16_t cp;
    uint16_t crlc;
    uint16_t cpaphdr;
    uint16_t minalloc;
    uint16_t maxalloc;
    uint16_t ss;
    uint16_t sp;
    uint16_t csum;
    uint16_t ip;
    uint16_t cs;
    uint16_t lfarlc;
    uint16_t ovno;
    uint16_t res[4];
    uint16_t oemid;
    uint16_t oeminfo;
    uint16_t res2[10];
    int32_t lfa_new;  // file offset of the PE signature
};

struct PE_HEADER {
    uint16_t Machine;
    uint16_t NumberOfSections;
    uint32_t TimeDateStamp;
    uint32_t PointerToSymbolTable;
    uint32_t NumberOfSymbols;
    uint16_t SizeOfOptionalHeader;  // never consulted
    uint16_t Characteristics;
};

struct DATA_DIRECTORY {
    uint32_t VirtualAddress;
    uint32_t Size;
};

struct PE_OPTIONAL_HEADER {
    uint16_t Magic;
    uint8_t MajorLinkerVersion;
    uint8_t MinorLinkerVersion;
    uint32_t SizeOfCode;
    uint32_t SizeOfInitilizedData;
    uint32_t SizeOfUninitializedData;
    uint32_t AddressOfEntryPoint;
    uint32_t BaseOfCode;
    uint32_t BaseOfData;
    uint32_t ImageBase;
    uint32_t SectionAlignment;
    uint32_t FileAlignment;
    uint16_t MajorOperatingSystemVersion;
    uint16_t MinorOperatingSystemVersion;
    uint16_t MajorImageVersion;
    uint16_t MinorImageVersion;
    uint16_t MajorSubsystemVersion;
    uint16_t MinorSubsystemVersion;
    uint32_t Reserved1;
    uint32_t SizeOfImage;
    uint32_t SizeOfHeaders;
    uint32_t CheckSum;
    uint16_t Subsystem;
    uint16_t DllCharacterstic;
    uint32_t SizeOfStackReserve;
    uint32_t SizeOfStackCommit;
    uint32_t SizeOfHeapReserve;
    uint32_t SizeOfHeapCommit;
    uint32_t LoaderFlags;
    uint32_t NumberOfRvaAndSizes;
    DATA_DIRECTORY DataDirectory[16];
};

struct SECTION_HEADER {
    uint8_t Name[8];  // zero-padded; 8 characters leave no terminator
    union {
        uint32_t PhysicalAddress;
        uint32_t VirtualSize;
    } misc;
    uint32_t VirtualAddress;
    uint32_t SizeOfRawData;
    uint32_t PointerToRawData;
    uint32_t PointerToRelocations;
    uint32_t PointerToLineNumbers;
    uint16_t NumberOfRelocations;
    uint16_t NumberOfLineNumbers;
    uint32_t Characterstics;  // bit 31: writable
};

#pragma pack(pop)

// The records are the file's bytes; this host is little-endian like the files.
static_assert(sizeof(DOS_HEADER) == 64, "MZ header is 64 bytes");
static_assert(sizeof(PE_HEADER) == 20, "file header is 20 bytes");
static_assert(sizeof(DATA_DIRECTORY) == 8, "directory entry is 8 bytes");
static_assert(sizeof(PE_OPTIONAL_HEADER) == 224, "PE32 optional header is 224 bytes");
static_assert(sizeof(SECTION_HEADER) == 40, "section header is 40 bytes");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are read as stored");

// Sets the position Offset bytes from the start: true only when it got
// there. (A failed seek answers -1, which is no offset a file can have.)
bool SeekFromStart(int FileHandle, int32_t Offset);

using PDOS_HEADER = DOS_HEADER*;
using PPE_HEADER = PE_HEADER*;
using PPE_OPTIONAL_HEADER = PE_OPTIONAL_HEADER*;
using PSECTION_HEADER = SECTION_HEADER*;

// Reads the 64-byte MZ header into the caller's record. 1 when all 64 bytes
// came; the position is then restored, else left where the read stopped.
uint8_t GetDOSHeader(int FileHandle, PDOS_HEADER pDOS_Header);
// The file-kind test on an open file: 3 when an MZ header leads through
// lfa_new to the PE signature, 1 for an MZ file without it, -1 when the file
// does not begin with a complete MZ header.
int16_t PE_ProbeImage(int FileHandle);
// lfa_new, and the offsets that follow from it (+4, +24, +248).
int32_t PE_GetSignatureOffset(int FileHandle);
int32_t PE_GetHeaderOffset(int FileHandle);
int32_t PE_GetOptionalHeaderOffset(int FileHandle);
int32_t PE_GetSectionHeaderOffset(int FileHandle);
// Read the file header / optional header into the caller's record; always 1.
// After a short read the record keeps its earlier bytes behind those read.
uint8_t PE_GetHeader(int FileHandle, PPE_HEADER pPE_Header);
uint8_t PE_GetOptionalHeader(int FileHandle, PPE_OPTIONAL_HEADER pPE_Optional_Header);
// NumberOfSections taken as signed 16-bit (32768 and above come back negative).
int16_t PE_GetNumberOfSections(int FileHandle);
// AddressOfEntryPoint, its 32 bits as a signed value.
int32_t PE_GetAddressOfEntryPoint(int FileHandle);

// ---- section table queries ------------------------------------------------
// Each walks the table afresh from the file. A section holds the address A
// when VirtualAddress <= A <= VirtualAddress + SizeOfRawData, and its data
// holds the offset F when PointerToRawData <= F <= PointerToRawData +
// SizeOfRawData: both ends inclusive, unsigned 32-bit, sums wrapping. A
// header that cannot be read in full ends the walk as if none had passed.
// A name buffer holds at least 9 bytes.

// File offset of the first header named szSectioName; -1 when none.
int32_t PE_GetParticularSectionHeaderOff(int FileHandle, const char* szSectioName);
// 1 with that header in the caller's record; 0, the record untouched, when none.
uint8_t PE_GetParticularSectionHeader(int FileHandle, const char* szSectioName, PSECTION_HEADER pSectionHeader);
// The file offset of a relative virtual address; the address itself when no
// section holds it.
int32_t PE_GetFileOffsetFromVirtualAddre(int FileHandle, int32_t Address);
// The file offset of the entry point, by the rule above.
int32_t PE_GetFileExecutionStartOffset(int FileHandle);
// 1 with the name of the last header of the table; 0 for a handle that is
// not open, no buffer, a count below 1, or a header that cannot be read.
uint8_t PE_GetLastSectionName(int FileHandle, char* szSectionName);

// The header at an index of the table: 1 with it in the caller's record, 0
// when the index is outside the count or the header cannot be read in full.
uint8_t PE_GetSectionHeaderByIndex(int FileHandle, int16_t Index, PSECTION_HEADER pSectionHeader);
// The index of the first section whose data holds FileOffset, with its
// header in the caller's record; -1 when none.
int16_t PE_GetSectionIndexFromFileOffset(int FileHandle, int32_t FileOffset, PSECTION_HEADER pSectionHeader);
