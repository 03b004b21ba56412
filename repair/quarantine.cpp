#include "repair/repair.h"

#include <cerrno>
#include <cstring>

#include "platform/dos.h"

namespace {

// Where the extension of an upper-cased path begins (its "."), or null
// when the file name has none (no "." at all, or the last one lies in a
// directory name).
char* ExtensionDot(char* path) {
    char* Dot = std::strrchr(path, '.');
    if (!Dot || std::strchr(Dot, '\\')) return nullptr;
    return Dot;
}

}  // namespace

int QuarantineName(const char* fpath, char* temp) {
    const size_t Len = std::strlen(fpath);
    if (Len > kQuarantineMax) return -1;
    std::memcpy(temp, fpath, Len + 1);
    dos_strupr(temp);
    char* Dot = ExtensionDot(temp);
    if (!Dot) {
        // No extension: ".vir" is added, if it fits.
        if (Len + 4 > kQuarantineMax) return -1;
        std::memcpy(temp + Len, ".vir", 5);
        return 0;
    }
    if (Dot[1] == 'V') return 1;  // quarantined already
    if (Dot[1] == 0) {
        // An empty extension: "V" is one more character.
        if (Len + 1 > kQuarantineMax) return -1;
        Dot[2] = 0;
    }
    Dot[1] = 'V';
    return 0;
}

int QuarantineSeriesName(const char* fpath, int Number, char* temp) {
    if (Number < 0 || Number > 9) return -1;
    const size_t Len = std::strlen(fpath);
    if (Len > kQuarantineMax) return -1;
    std::memcpy(temp, fpath, Len + 1);
    dos_strupr(temp);
    const char* Dot = ExtensionDot(temp);
    if (Dot && Dot[1] == 'V') return 1;
    const size_t Base = Dot ? static_cast<size_t>(Dot - temp) : Len;  // the path up to its extension
    if (Base + 4 > kQuarantineMax) return -1;
    const char Ext[5] = {'.', 'V', 'X', static_cast<char>('0' + Number), 0};
    std::memcpy(temp + Base, Ext, sizeof Ext);
    return 0;
}

int ChangeFileName(const char* fpath, char* NewName) {
    char temp[kQuarantineMax + 1];
    if (NewName) NewName[0] = 0;
    int Formed = QuarantineName(fpath, temp);
    if (Formed != 0) return Formed;  // no name of the series fits where the first does not
    dos_setattr(fpath, FA_ARCH);
    // The rename never replaces a file: a name that is taken, whatever it
    // holds, passes on to the next of the series, and nothing is deleted.
    for (int Number = -1; Number <= 9; ++Number) {
        if (Number >= 0) Formed = QuarantineSeriesName(fpath, Number, temp);
        if (Formed != 0) continue;  // does not fit
        if (dos_getattr(temp) >= 0) continue;
        errno = 0;
        if (dos_rename(fpath, temp) == 0) {
            dos_setattr(temp, FA_ARCH);
            // temp holds at most kQuarantineMax characters; NewName holds MAXPATH.
            if (NewName) std::memcpy(NewName, temp, std::strlen(temp) + 1);
            return 0;
        }
        // Taken since the look, or taken by a name the look does not see
        // (a long name on a disk): the next. Anything else ends the series.
        if (errno != EEXIST) return -1;
    }
    return -1;
}

int DeleteInfection(const char* FileName) {
    dos_setattr(FileName, FA_ARCH);
    return dos_unlink(FileName);
}
