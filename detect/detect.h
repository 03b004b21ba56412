// Detection: the byte-pattern search with the component signatures and
// the library tag, and the infected-host test, reading into the run's work
// buffer. Detectors answer 1 for yes and 0 for no; searches an offset, or -1.
#pragma once

#include <cstdint>

#include "run/run.h"

extern const uint8_t Sig[25];       // backdoor: first SigLen bytes compared
extern const uint8_t Sig2[25];      // dropper
extern const uint8_t WSockSig[20];  // the tag "by [MATRiX] ": first 12 compared
extern const int SigLen;

// Lowest offset in Buf (BufLen valid bytes) at which all StrLen bytes of
// SearchStr match; -1 when none. Reads no byte at or past BufLen.
int SearchFor(const uint8_t* Buf, int BufLen, const uint8_t* SearchStr, int StrLen);

// 1 when the tag lies in the library's last 1024 bytes. Moves the position,
// overwrites the start of the run's ScanBuffer.
int CheckMTXinWsock(RUN* Run, int FHandle);

// 1 when the section that bears the last section's name (the first such in
// the table) is writable (bit 31 of its Characterstics).
int LastSectionWritable(int FileHandle);
// 1 when the program's last section is writable and its tail window (the
// 1024 bytes that begin 9800 before the end) holds the decryptor pattern.
// Moves the position, overwrites the start of the run's ScanBuffer.
int CheckForMTX(RUN* Run, int FileHandle);
// The same tests, telling more: -1 the last section is not writable or the
// tail window cannot be read; 0 the window is in ScanBuffer and holds no
// decryptor; 1 it holds one.
int ExamineHostTail(RUN* Run, int FileHandle);
