#include <cstring>

#include "pefile/pefile.h"
#include "platform/dos.h"

namespace {

// The section name: the bytes before the first zero, or all 8.
size_t NameLength(const SECTION_HEADER& Header) {
    size_t Len = 0;
    while (Len < 8 && Header.Name[Len] != 0) ++Len;
    return Len;
}

// The lengths are compared first, so memcmp stays within the 8 name bytes, and a wanted name
// longer than 8 can never match.
bool NameEquals(const SECTION_HEADER& Header, const char* Wanted) {
    size_t Len = NameLength(Header);
    return std::strlen(Wanted) == Len && std::memcmp(Header.Name, Wanted, Len) == 0;
}

// Buffer needs room for 9 bytes: a name that fills all 8 has no zero of its own, so one is added.
void CopyName(const SECTION_HEADER& Header, char* Buffer) {
    size_t Len = NameLength(Header);
    std::memcpy(Buffer, Header.Name, Len);
    Buffer[Len] = 0;
}

bool HoldsAddress(const SECTION_HEADER& Header, uint32_t Address) {
    return Header.VirtualAddress <= Address && Address <= Header.VirtualAddress + Header.SizeOfRawData;
}

bool HoldsOffset(const SECTION_HEADER& Header, uint32_t Offset) {
    return Header.PointerToRawData <= Offset && Offset <= Header.PointerToRawData + Header.SizeOfRawData;
}

// Walks the table in order until Passes says yes; the index of that header
// (left in Header) or -1. A short read ends the walk.
template <typename Test>
int WalkTable(int FileHandle, SECTION_HEADER& Header, Test Passes) {
    int32_t Table = PE_GetSectionHeaderOffset(FileHandle);
    int16_t Count = PE_GetNumberOfSections(FileHandle);
    if (!SeekFromStart(FileHandle, Table)) return -1;
    // A count of zero or below reads nothing and ends in -1.
    for (int16_t i = 0; i < Count; ++i) {
        if (dos_read(FileHandle, &Header, sizeof Header) != static_cast<int32_t>(sizeof Header)) return -1;
        // Stopping here leaves the file position just past the matching header, which
        // PE_GetParticularSectionHeaderOff relies on.
        if (Passes(Header)) return i;
    }
    return -1;
}

}  // namespace

int32_t PE_GetParticularSectionHeaderOff(int FileHandle, const char* szSectioName) {
    SECTION_HEADER Header;
    if (WalkTable(FileHandle, Header, [&](const SECTION_HEADER& h) { return NameEquals(h, szSectioName); }) < 0)
        return -1;
    // With 40-byte headers and a table at 0x1F8, a match on the second header leaves the position
    // at 0x248, which gives 0x220.
    return dos_tell(FileHandle) - static_cast<int32_t>(sizeof Header);
}

uint8_t PE_GetParticularSectionHeader(int FileHandle, const char* szSectioName, PSECTION_HEADER pSectionHeader) {
    int32_t Offset = PE_GetParticularSectionHeaderOff(FileHandle, szSectioName);
    if (Offset == -1) return 0;
    // Read into a local first, so the caller's header stays untouched when the seek or read fails.
    SECTION_HEADER Header;
    if (!SeekFromStart(FileHandle, Offset) ||
        dos_read(FileHandle, &Header, sizeof Header) != static_cast<int32_t>(sizeof Header))
        return 0;
    *pSectionHeader = Header;
    return 1;
}

// An address that no section holds comes back unchanged, as it does when the table cannot be read;
// the result alone does not tell these from a translation.
int32_t PE_GetFileOffsetFromVirtualAddre(int FileHandle, int32_t Address) {
    uint32_t A = static_cast<uint32_t>(Address);
    SECTION_HEADER Header;
    if (WalkTable(FileHandle, Header, [&](const SECTION_HEADER& h) { return HoldsAddress(h, A); }) < 0) return Address;
    // For a section at address 0x1000 with raw data at 0x400, address 0x1234 becomes 0x634.
    return static_cast<int32_t>(A - Header.VirtualAddress + Header.PointerToRawData);
}

int32_t PE_GetFileExecutionStartOffset(int FileHandle) {
    return PE_GetFileOffsetFromVirtualAddre(FileHandle, PE_GetAddressOfEntryPoint(FileHandle));
}

uint8_t PE_GetLastSectionName(int FileHandle, char* szSectionName) {
    // A handle that names no open file fails the seek below and gives 0.
    if (!szSectionName) return 0;
    int32_t Table = PE_GetSectionHeaderOffset(FileHandle);
    int16_t Count = PE_GetNumberOfSections(FileHandle);
    // Keeps Count - 1 below from going negative.
    if (Count < 1) return 0;
    // Last in table order, whatever the addresses: a table at 0x1F8 with three 40-byte headers
    // gives 0x248.
    int32_t Last =
        static_cast<int32_t>(static_cast<uint32_t>(Table) + static_cast<uint32_t>(Count - 1) * sizeof(SECTION_HEADER));
    SECTION_HEADER Header;
    if (!SeekFromStart(FileHandle, Last) ||
        dos_read(FileHandle, &Header, sizeof Header) != static_cast<int32_t>(sizeof Header))
        return 0;
    CopyName(Header, szSectionName);
    return 1;
}

uint8_t PE_GetSectionHeaderByIndex(int FileHandle, int16_t Index, PSECTION_HEADER pSectionHeader) {
    int32_t Table = PE_GetSectionHeaderOffset(FileHandle);
    int16_t Count = PE_GetNumberOfSections(FileHandle);
    // Index counts from 0, so Count itself is already out of range.
    if (Index < 0 || Index >= Count) return 0;
    int32_t At =
        static_cast<int32_t>(static_cast<uint32_t>(Table) + static_cast<uint32_t>(Index) * sizeof(SECTION_HEADER));
    SECTION_HEADER Header;
    if (!SeekFromStart(FileHandle, At) ||
        dos_read(FileHandle, &Header, sizeof Header) != static_cast<int32_t>(sizeof Header))
        return 0;
    *pSectionHeader = Header;
    return 1;
}

int16_t PE_GetSectionIndexFromFileOffset(int FileHandle, int32_t FileOffset, PSECTION_HEADER pSectionHeader) {
    uint32_t F = static_cast<uint32_t>(FileOffset);
    SECTION_HEADER Header;
    int Index = WalkTable(FileHandle, Header, [&](const SECTION_HEADER& h) { return HoldsOffset(h, F); });
    if (Index < 0) return -1;
    *pSectionHeader = Header;
    // The cast loses nothing, since the walk's index stays below a 16-bit count.
    return static_cast<int16_t>(Index);
}
