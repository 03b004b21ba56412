#include "detect/detect.h"
#include "pefile/pefile.h"
#include "platform/dos.h"

int FindDecryptor(const uint8_t* Window, int LastStart) {
    for (int p = 0; p <= LastStart; ++p) {
        if (Window[p] != 0x9C) continue;
        if (Window[p + 20] != 0xAD) continue;
        if (Window[p + 38] != 0xED) continue;
        if (Window[p + 36] != 0xAB) continue;
        return p;
    }
    return -1;
}

int CheckForMTX(int FileHandle) {
    char Name[9];
    SECTION_HEADER Header;
    if (!PE_GetLastSectionName(FileHandle, Name)) return 0;
    if (!PE_GetParticularSectionHeader(FileHandle, Name, &Header)) return 0;
    if (!(Header.Characterstics & 0x80000000u)) return 0;
    if (dos_filelength(FileHandle) < 9800) return 0;
    if (dos_lseek(FileHandle, -9800, DOS_SEEK_END) < 0) return 0;
    if (dos_read(FileHandle, ScanBuffer, 1024) < 1024) return 0;
    return FindDecryptor(ScanBuffer, 985) >= 0 ? 1 : 0;
}
