#include "repair/repair.h"

#include <cstring>

#include "platform/dos.h"

int QuarantineName(const char* fpath, char* temp) {
    size_t Len = std::strlen(fpath);
    if (Len > 79) return -1;
    std::memcpy(temp, fpath, Len + 1);
    dos_strupr(temp);
    char* Dot = std::strrchr(temp, '.');
    if (!Dot || std::strchr(Dot, '\\')) {
        // No extension: ".vir" is added, if it fits.
        if (Len + 4 > 79) return -1;
        // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.strcpy): checked to fit 80
        std::strcat(temp, ".vir");
        return 0;
    }
    if (Dot[1] == 'V') return 1;  // quarantined already
    if (Dot[1] == 0) Dot[2] = 0;
    Dot[1] = 'V';
    return 0;
}

int ChangeFileName(const char* fpath, char* NewName, int ReplaceInfected) {
    char temp[80];
    if (NewName) NewName[0] = 0;
    int Formed = QuarantineName(fpath, temp);
    if (Formed != 0) return Formed;
    // A file of that name goes first only when it is itself infected, as an
    // earlier quarantined copy is. Anything else is the user's own file: it
    // stays, and the rename below is refused. Only the "V" form replaces.
    if (ReplaceInfected && !std::strstr(temp, ".vir")) dos_unlink(temp);
    dos_setattr(fpath, FA_ARCH);
    int Rval = dos_rename(fpath, temp);
    if (Rval != 0) return -1;
    dos_setattr(temp, FA_ARCH);
    // temp is at most 79 characters (QuarantineName); NewName holds MAXPATH.
    if (NewName) std::strcpy(NewName, temp);  // NOLINT(clang-analyzer-security.insecureAPI.strcpy)
    return 0;
}

int DeleteInfection(const char* FileName) {
    dos_setattr(FileName, FA_ARCH);
    return dos_unlink(FileName);
}
