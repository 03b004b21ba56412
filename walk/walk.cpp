#include "walk/walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pefile/pefile.h"
#include "platform/dos.h"
#include "run/display.h"
#include "walk/archive.h"
#include "walk/scanfile.h"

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

// The parts of one level's mask, as dos_fnsplit gives them.
struct MASK_PARTS {
    char Drive[5];
    char Name[14];
    char Ext[5];
};

// A search that failed: for want of memory, or the directory cannot be read.
void SearchFailed(RUN* Run, const char* FileMask, char* dir) {
    if (errno == ENOMEM) {
        DisplayNoMemory(Run);
        return;
    }
    char Shown[MAXPATH];
    MASK_PARTS Parts;
    dos_fnsplit(FileMask, Parts.Drive, dir, Parts.Name, Parts.Ext);
    DirForMessage(Shown, Parts.Drive, dir);
    DisplayError(Run, Shown, 1);
}

}  // namespace

void FCount(RUN* Run, const char* FileMask) { FileCnt(Run, FileMask); }

void FileCnt(RUN* Run, const char* FileMask) {
    char* dir = static_cast<char*>(dos_calloc(80, 1));
    if (!dir) {
        DisplayNoMemory(Run);
        return;
    }
    if (DirPartLength(FileMask) > MAXDIR - 1) {
        // The split would cut the directory, and every name built from it
        // would name another file.
        DisplayTooLong(Run, FileMask);
        dos_free(dir);
        return;
    }
    FIND_DATA ff;
    char StrBuf[80];
    MASK_PARTS Parts;  // this level's: every subdirectory's mask keeps its name and extension

    // File pass: every file that matches, hidden and system ones included.
    int Found = dos_findfirst(FileMask, &ff, 0x27);
    if (Found < 0) {
        SearchFailed(Run, FileMask, dir);
        dos_free(dir);
        return;
    }
    if (Found == 0) {
        dos_fnsplit(FileMask, Parts.Drive, dir, Parts.Name, Parts.Ext);
        // Drive, directory and name fit: 2 + 65 + 12 characters at most. The
        // drive and directory are the same for every file of the pass.
        char Prefix[80];
        size_t PrefixLen = std::min(std::strlen(Parts.Drive), sizeof Prefix - 1);
        std::memcpy(Prefix, Parts.Drive, PrefixLen);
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
            DisplayFileName(Run, StrBuf);
            int16_t Kind = GetFileType(Run, StrBuf);
            if (Kind == 3) {
                int64_t Attached = -1;
                ScanFile(Run, StrBuf, &Attached);
                // A self-extractor's archive, once the program itself is
                // scanned, while the name still stands for it.
                if (Attached > 0 && dos_getattr(StrBuf) >= 0) ScanArchiveFile(Run, StrBuf, Attached);
            } else if (Kind == 4) {
                ScanArchiveFile(Run, StrBuf, 0);
            }
            if (First) {
                con_hidecursor();
                First = false;
            }
        } while (dos_findnext(&ff) == 0);
    }

    // Directory pass: plain and hidden subdirectories, each walked at once.
    // The mask of the subdirectories, then of each one's own level.
    char DirMask[MAXPATH], SubMask[MAXPATH], SubDir[80];
    dos_fnsplit(FileMask, Parts.Drive, dir, Parts.Name, Parts.Ext);
    dos_fnmerge(DirMask, Parts.Drive, dir, "*", ".*");
    Found = dos_findfirst(DirMask, &ff, 0x12);
    if (Found < 0) SearchFailed(Run, DirMask, dir);
    for (; Found == 0; Found = dos_findnext(&ff)) {
        if (std::strcmp(ff.name, ".") == 0 || std::strcmp(ff.name, "..") == 0) continue;
        if (!(ff.attrib & FA_DIREC)) continue;
        // The subdirectory: dir, its name and a "\\", cut to fit.
        size_t TmpLen = 0;
        for (const char* Part : {static_cast<const char*>(dir), static_cast<const char*>(ff.name), "\\"})
            for (const char* p = Part; *p && TmpLen < sizeof SubDir - 1; ++p) SubDir[TmpLen++] = *p;
        SubDir[TmpLen] = 0;
        dos_fnmerge(SubMask, Parts.Drive, SubDir, Parts.Name, Parts.Ext);
        size_t PathLen = std::strlen(Parts.Drive) + TmpLen + std::strlen(Parts.Name) + std::strlen(Parts.Ext);
        if (PathLen > 67) {
            char Shown[MAXPATH];
            DirForMessage(Shown, Parts.Drive, SubDir);
            DisplayTooLong(Run, Shown);
            continue;
        }
        con_hidecursor();
        FileCnt(Run, SubMask);
    }
    dos_free(dir);
}

int16_t GetFileType(RUN* Run, const char* FileName) {
    int FileHandle = dos_open_peek(FileName);
    if (FileHandle < 0) {
        DisplayError(Run, FileName, 1);
        return -1;
    }
    int16_t Kind = PE_ProbeImage(FileHandle);
    if (Kind != 3 && dos_arc_format(FileHandle, 0)) {
        Kind = 4;
    } else if (const char* Unread = Kind != 3 ? dos_arc_unread(FileHandle) : nullptr) {
        char Reason[48];
        (void)std::snprintf(Reason, sizeof Reason, "unsupported format (%s)", Unread);
        DisplayNotRead(Run, FileName, Reason, "");
        Kind = 5;
    } else if (Kind != 3 && dos_getdrive() == 0 && dos_holds_image(FileHandle)) {
        // A disk image on the host is scanned as one file: counted, so
        // that the report tells the user how to scan inside it.
        Run->ImagesMet++;
    }
    dos_close(FileHandle);
    return Kind;
}
