#include <cstring>

#include "detect/scan.h"
#include "platform/dos.h"
#include "platform/names.h"
#include "repair/repair.h"

int ChangeFileName(const char* fpath, char* NewName) {
    char temp[80];
    if (NewName) NewName[0] = 0;
    size_t Len = std::strlen(fpath);
    if (Len > sizeof temp - 1) return -1;
    std::memcpy(temp, fpath, Len + 1);
    dosnames::UpperAsciiInPlace(temp);
    char* Dot = std::strrchr(temp, '.');
    if (!Dot || std::strchr(Dot, '\\')) {
        // No extension: ".vir" is added, if it fits.
        if (Len + 4 > sizeof temp - 1) return -1;
        std::strcat(temp, ".vir");
    } else {
        if (Dot[1] == 'V') return 1;  // quarantined already
        if (Dot[1] == 0) Dot[2] = 0;
        Dot[1] = 'V';
        // A file of that name goes first only when it is itself infected,
        // as an earlier quarantined copy is. Anything else is the user's
        // own file: it stays, and the rename below is refused.
        if (WouldGetVerdict(temp)) dos_unlink(temp);
    }
    dos_setattr(fpath, FA_ARCH);
    int Rval = dos_rename(fpath, temp);
    if (Rval != 0) return -1;
    dos_setattr(temp, FA_ARCH);
    if (NewName) std::strcpy(NewName, temp);
    return 0;
}

int DeleteInfection(const char* FileName) {
    dos_setattr(FileName, FA_ARCH);
    return dos_unlink(FileName);
}
