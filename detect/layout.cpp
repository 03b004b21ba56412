#include "detect/layout.h"

#include "platform/dos.h"

int ReadTailWindow(int FileHandle, uint8_t* Window) {
    if (dos_filelength(FileHandle) < mtx::kTailFromEnd) return 0;
    if (dos_lseek(FileHandle, -mtx::kTailFromEnd, DOS_SEEK_END) < 0) return 0;
    return dos_read(FileHandle, Window, mtx::kTailWindow) == mtx::kTailWindow ? 1 : 0;
}

int FindDecryptor(const uint8_t* Window, int LastStart) {
    for (int p = 0; p <= LastStart; ++p) {
        bool Agrees = true;
        for (const mtx::PATTERN_BYTE& b : mtx::kPattern)
            if (Window[p + b.At] != b.Byte) {
                Agrees = false;
                break;
            }
        if (Agrees) return p;
    }
    return -1;
}
