#include "repair/repair.h"

#include <cstring>

#include "platform/dos.h"

int PlanBodyCut(int FileHandle, int32_t VirOffset, BODY_CUT* Cut) {
    int64_t Length = dos_filelength(FileHandle);
    if (Length < 0 || Length > 0x7FFFFFFF || VirOffset < 0 || VirOffset > Length) return 0;
    SECTION_HEADER Header;
    int16_t Index = PE_GetSectionIndexFromFileOffset(FileHandle, VirOffset, &Header);
    if (Index < 0) return 0;
    const uint64_t End = static_cast<uint64_t>(Header.PointerToRawData) + Header.SizeOfRawData;
    const uint64_t Body = static_cast<uint64_t>(Length) - static_cast<uint64_t>(VirOffset);
    int16_t Shrunk = 0;
    if (End < static_cast<uint64_t>(Length)) {
        // The section stops short of the end of the file: the header an
        // earlier repair wrote before it was cut short, or a cut that would
        // take more than this section's data. Which one, the caller decides.
        Shrunk = 1;
    } else if (End - static_cast<uint64_t>(Length) >= Body) {
        // Shrunk by the body, the section would still reach the end of the
        // file: a repair cut short there could not be told from one never
        // begun, so none is begun.
        return 0;
    }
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
    Cut->Shrunk = Shrunk;
    return 1;
}

SECTION_HEADER ShrunkHeader(const BODY_CUT& Cut, int32_t VirOffset) {
    SECTION_HEADER Header = Cut.Header;
    if (!Cut.Shrunk) Header.SizeOfRawData -= static_cast<uint32_t>(Cut.FileLength - VirOffset);
    return Header;
}

int ShrinkSection(int FileHandle, const BODY_CUT& Cut, int32_t VirOffset) {
    if (Cut.Shrunk) return 1;
    SECTION_HEADER SectionHeader = ShrunkHeader(Cut, VirOffset);
    if (!SeekFromStart(FileHandle, Cut.SectionOffset)) return 0;
    if (dos_write(FileHandle, &SectionHeader, sizeof SectionHeader) != static_cast<int32_t>(sizeof SectionHeader))
        return 0;
    return dos_commit(FileHandle) == 0 ? 1 : 0;
}

int CutBody(int FileHandle, int32_t VirOffset) {
    if (dos_chsize(FileHandle, VirOffset) != 0) return 0;
    return dos_commit(FileHandle) == 0 ? 1 : 0;
}

int ClearVirNReduceSz(int FileHandle, int32_t VirOffset) {
    BODY_CUT Cut;
    // The header changed is the one of the section that holds VirOffset,
    // reached by its index: a lookup by name could reach a namesake. The
    // header reaches the disk before the cut can.
    if (!PlanBodyCut(FileHandle, VirOffset, &Cut) || Cut.Shrunk) return 0;
    return ShrinkSection(FileHandle, Cut, VirOffset) && CutBody(FileHandle, VirOffset) ? 1 : 0;
}
