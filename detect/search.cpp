#include <cstring>

#include "detect/detect.h"
#include "detect/layout.h"
#include "platform/dos.h"

const uint8_t Sig[25] = {0xC0, 0x75, 0x18, 0xE8, 0x4E, 0x06, 0x00, 0x00, 0xE8, 0xAA,
                         0x04, 0x00, 0x00, 0xE8, 0x05, 0x06, 0x00, 0x00, 0xE2, 0xF4};
const uint8_t Sig2[25] = {0x4E, 0xEB, 0xE3, 0x33, 0xED, 0x68, 0x04, 0x01, 0x00, 0x00,
                          0xBF, 0x10, 0x31, 0x40, 0x00, 0x57, 0xFF, 0x15, 0x80, 0x18};
const uint8_t WSockSig[20] = {'b', 'y', ' ', '[', 'M', 'A', 'T', 'R', 'i', 'X', ']', ' '};
const int SigLen = 20;

int SearchFor(const uint8_t* Buf, int BufLen, const uint8_t* SearchStr, int StrLen) {
    if (StrLen < 1 || BufLen < StrLen) return -1;
    const uint8_t FirstByte = SearchStr[0];
    const uint8_t LastByte = SearchStr[StrLen - 1];
    // The last start at which the pattern still fits: 12 bytes in 1024 give 1012.
    const int LastStart = BufLen - StrLen;
    int Candidate = -1;
    for (;;) {
        int From = Candidate + 1;
        if (From > LastStart) return -1;
        const void* Hit = std::memchr(Buf + From, FirstByte, static_cast<size_t>(LastStart - From) + 1);
        if (!Hit) return -1;
        Candidate = static_cast<int>(static_cast<const uint8_t*>(Hit) - Buf);
        // Comparing the last byte first drops a false start cheaply; the search then resumes one
        // byte further, so overlapping starts are not missed.
        if (Buf[Candidate + StrLen - 1] != LastByte) continue;
        int i = 0;
        while (i < StrLen && Buf[Candidate + i] == SearchStr[i]) ++i;
        if (i == StrLen) return Candidate;
    }
}

int CheckMTXinWsock(RUN* Run, int FHandle) {
    if (dos_filelength(FHandle) < mtx::kLibraryTail) return 0;
    if (dos_lseek(FHandle, -mtx::kLibraryTail, DOS_SEEK_END) < 0) return 0;
    int32_t BytesRead = dos_read(FHandle, Run->ScanBuffer, mtx::kLibraryTail);
    if (BytesRead <= 0) return 0;
    return SearchFor(Run->ScanBuffer, BytesRead, WSockSig, 12) >= 0 ? 1 : 0;
}
