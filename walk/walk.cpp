#include "walk/walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "detect/scan.h"
#include "driver/display.h"
#include "pefile/pefile.h"
#include "platform/dos.h"

char FCdrive[5];
char FCname[14];
char FCext[5];
char FCTmpdir[80];
char path[80];
int16_t FCPathLen;
int16_t Rval;

namespace {

// A directory as the messages show it: drive and directory, no closing "\".
void DirForMessage(char* Out, const char* Drive, const char* Dir) {
    // Both parts come from masks of at most 79 characters; cut to fit all the same.
    size_t Len = std::min(std::strlen(Drive), static_cast<size_t>(MAXPATH - 1));
    std::memcpy(Out, Drive, Len);
    size_t More = std::min(std::strlen(Dir), static_cast<size_t>(MAXPATH - 1) - Len);
    std::memcpy(Out + Len, Dir, More);
    Len += More;
    Out[Len] = 0;
    if (Len > 1 && Out[Len - 1] == '\\' && Out[Len - 2] != ':') Out[Len - 1] = 0;
    if (Out[0] == 0) std::strcpy(Out, ".");  // NOLINT(clang-analyzer-security.insecureAPI.strcpy): 2 bytes
}

// The directory part of a mask, before the split would cut it.
size_t DirPartLength(const char* Mask) {
    const char* Start = Mask[0] && Mask[1] == ':' ? Mask + 2 : Mask;
    const char* Last = nullptr;
    for (const char* p = Start; *p; ++p)
        if (*p == '\\' || *p == '/') Last = p;
    return Last ? static_cast<size_t>(Last - Start + 1) : 0;
}

// A search that failed: for want of memory, or the directory cannot be read.
void SearchFailed(const char* FileMask, char* dir) {
    if (errno == ENOMEM) {
        DisplayNoMemory();
        return;
    }
    char Shown[MAXPATH];
    dos_fnsplit(FileMask, FCdrive, dir, FCname, FCext);
    DirForMessage(Shown, FCdrive, dir);
    DisplayError(Shown, 1);
}

}  // namespace

void FCount(char* FileMask) { FileCnt(FileMask); }

void FileCnt(char* FileMask) {
    char* dir = static_cast<char*>(dos_calloc(80, 1));
    if (!dir) {
        DisplayNoMemory();
        return;
    }
    if (DirPartLength(FileMask) > MAXDIR - 1) {
        // The split would cut the directory, and every name built from it
        // would name another file.
        DisplayTooLong(FileMask);
        dos_free(dir);
        return;
    }
    FIND_DATA ff;
    char StrBuf[80];

    // File pass: every file that matches, hidden and system ones included.
    int Found = dos_findfirst(FileMask, &ff, 0x27);
    if (Found < 0) {
        SearchFailed(FileMask, dir);
        dos_free(dir);
        return;
    }
    if (Found == 0) {
        dos_fnsplit(FileMask, FCdrive, dir, FCname, FCext);
        // Drive, directory and name fit: 2 + 65 + 12 characters at most. The
        // drive and directory are the same for every file of the pass.
        char Prefix[80];
        size_t PrefixLen = std::min(std::strlen(FCdrive), sizeof Prefix - 1);
        std::memcpy(Prefix, FCdrive, PrefixLen);
        size_t DirLen = std::min(std::strlen(dir), sizeof Prefix - 1 - PrefixLen);
        std::memcpy(Prefix + PrefixLen, dir, DirLen);
        PrefixLen += DirLen;
        Prefix[PrefixLen] = 0;
        dos_strupr(Prefix);
        bool First = true;
        do {
            std::memcpy(StrBuf, Prefix, PrefixLen);
            size_t NameLen = std::min(std::strlen(ff.name), sizeof StrBuf - 1 - PrefixLen);
            std::memcpy(StrBuf + PrefixLen, ff.name, NameLen);
            StrBuf[PrefixLen + NameLen] = 0;
            dos_strupr(StrBuf + PrefixLen);
            DisplayFileName(StrBuf);
            Rval = GetFileType(StrBuf);
            if (Rval == 3) ScanFile(StrBuf);
            if (First) {
                con_hidecursor();
                First = false;
            }
        } while (dos_findnext(&ff) == 0);
    }

    // Directory pass: plain and hidden subdirectories, each walked at once.
    dos_fnsplit(FileMask, FCdrive, dir, FCname, FCext);
    dos_fnmerge(path, FCdrive, dir, "*", ".*");
    Found = dos_findfirst(path, &ff, 0x12);
    if (Found < 0) SearchFailed(path, dir);
    for (; Found == 0; Found = dos_findnext(&ff)) {
        if (std::strcmp(ff.name, ".") == 0 || std::strcmp(ff.name, "..") == 0) continue;
        if (!(ff.attrib & FA_DIREC)) continue;
        // The subdirectory: dir, its name and a "\\", cut to fit.
        size_t TmpLen = 0;
        for (const char* Part : {static_cast<const char*>(dir), static_cast<const char*>(ff.name), "\\"})
            for (const char* p = Part; *p && TmpLen < sizeof FCTmpdir - 1; ++p) FCTmpdir[TmpLen++] = *p;
        FCTmpdir[TmpLen] = 0;
        dos_fnmerge(path, FCdrive, FCTmpdir, FCname, FCext);
        FCPathLen = static_cast<int16_t>(std::strlen(FCdrive) + std::strlen(FCTmpdir) + std::strlen(FCname) +
                                         std::strlen(FCext));
        if (FCPathLen > 67) {
            char Shown[MAXPATH];
            DirForMessage(Shown, FCdrive, FCTmpdir);
            DisplayTooLong(Shown);
            continue;
        }
        con_hidecursor();
        FileCnt(path);
    }
    dos_free(dir);
}

int16_t GetFileType(const char* FileName) {
    int FileHandle = dos_open_peek(FileName);
    if (FileHandle < 0) {
        DisplayError(FileName, 1);
        return -1;
    }
    int16_t Kind = PE_ProbeImage(FileHandle);
    // A disk image on the host is scanned as one file: counted, so that
    // the report tells the user how to scan inside it.
    if (Kind != 3 && dos_getdrive() == 0 && dos_holds_image(FileHandle)) ImagesMet++;
    dos_close(FileHandle);
    return Kind;
}
