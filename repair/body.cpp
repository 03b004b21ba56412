#include "repair/repair.h"

#include <cstring>

#include "platform/dos.h"

int PlanBodyCut(int FileHandle, int32_t VirOffset, BODY_CUT* Cut) {
    int64_t Length = dos_filelength(FileHandle);
    if (Length < 0 || Length > 0x7FFFFFFF || VirOffset < 0 || VirOffset > Length) return 0;
    SECTION_HEADER Header;
    int16_t Index = PE_GetSectionIndexFromFileOffset(FileHandle, VirOffset, &Header);
    if (Index < 0) return 0;
    // The cut may take nothing but the end of this section's data.
    if (static_cast<uint64_t>(Header.PointerToRawData) + Header.SizeOfRawData < static_cast<uint64_t>(Length)) return 0;
    int16_t Count = PE_GetNumberOfSections(FileHandle);
    for (int16_t i = 0; i < Count; ++i) {
        if (i == Index) continue;
        SECTION_HEADER Other;
        if (!PE_GetSectionHeaderByIndex(FileHandle, i, &Other)) return 0;
        if (Other.SizeOfRawData == 0) continue;
        if (static_cast<uint64_t>(Other.PointerToRawData) + Other.SizeOfRawData > static_cast<uint64_t>(VirOffset))
            return 0;
    }
    Cut->Index = Index;
    Cut->SectionOffset = static_cast<int32_t>(static_cast<uint32_t>(PE_GetSectionHeaderOffset(FileHandle)) +
                                              static_cast<uint32_t>(Index) * sizeof(SECTION_HEADER));
    Cut->Header = Header;
    Cut->FileLength = static_cast<int32_t>(Length);
    return 1;
}

int ClearVirNReduceSz(int FileHandle, int32_t VirOffset) {
    BODY_CUT Cut;
    // The header changed is the one of the section that holds VirOffset,
    // reached by its index: a lookup by name could reach a namesake.
    if (!PlanBodyCut(FileHandle, VirOffset, &Cut)) return 0;
    SECTION_HEADER SectionHeader = Cut.Header;
    SectionHeader.SizeOfRawData -= static_cast<uint32_t>(Cut.FileLength - VirOffset);
    if (!SeekFromStart(FileHandle, Cut.SectionOffset)) return 0;
    if (dos_write(FileHandle, &SectionHeader, sizeof SectionHeader) != static_cast<int32_t>(sizeof SectionHeader))
        return 0;
    // The patch and the header reach the disk before the cut can: a power
    // loss must never leave a file cut short under an unpatched decryptor.
    if (dos_commit(FileHandle) != 0) return 0;
    if (dos_chsize(FileHandle, VirOffset) != 0) return 0;
    return dos_commit(FileHandle) == 0 ? 1 : 0;
}
