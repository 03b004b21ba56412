#include "detect/detect.h"
#include "detect/layout.h"
#include "pefile/pefile.h"
#include "platform/dos.h"

int LastSectionWritable(int FileHandle) {
    char Name[9];
    SECTION_HEADER Header;
    if (!PE_GetLastSectionName(FileHandle, Name)) return 0;
    if (!PE_GetParticularSectionHeader(FileHandle, Name, &Header)) return 0;
    return (Header.Characterstics & 0x80000000u) ? 1 : 0;
}

int ExamineHostTail(RUN* Run, int FileHandle) {
    if (!LastSectionWritable(FileHandle)) return -1;
    if (!ReadTailWindow(FileHandle, Run->ScanBuffer)) return -1;
    return FindDecryptor(Run->ScanBuffer, mtx::kHostLastStart) >= 0 ? 1 : 0;
}

int CheckForMTX(RUN* Run, int FileHandle) { return ExamineHostTail(Run, FileHandle) == 1 ? 1 : 0; }
