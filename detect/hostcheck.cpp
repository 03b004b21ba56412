/*
 * Tests a program in stages: its last section's header, then the tail window and the pattern in
 * it; a stage that fails answers 0.
 */
#include "detect/detect.h"
#include "detect/layout.h"
#include "pefile/pefile.h"
#include "platform/dos.h"

int CheckForMTX(int FileHandle) {
    char Name[9];
    SECTION_HEADER Header;
    if (!PE_GetLastSectionName(FileHandle, Name)) return 0;
    if (!PE_GetParticularSectionHeader(FileHandle, Name, &Header)) return 0;
    if (!(Header.Characterstics & 0x80000000u)) return 0;
    if (!ReadTailWindow(FileHandle, ScanBuffer)) return 0;
    return FindDecryptor(ScanBuffer, mtx::kHostLastStart) >= 0 ? 1 : 0;
}
