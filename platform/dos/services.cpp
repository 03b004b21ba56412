// The seam's small services that keep no state: the DOS path split and
// merge, the string helpers, and the critical section, which holds back
// the signals (term/signals.h).

#include <algorithm>
#include <cstring>

#include "platform/dos.h"
#include "platform/dos/names.h"
#include "platform/term/signals.h"

namespace {

// Copies at most `max` bytes of [from, from + len) into out, zero-terminated;
// a null out is left alone.
void CopyCut(char* out, const char* from, size_t len, size_t max) {
    if (!out) return;
    size_t n = std::min(len, max);
    std::memcpy(out, from, n);
    out[n] = '\0';
}

// Appends s to out (len bytes in it so far), keeping it within MAXPATH - 1
// characters.
void AppendCut(char* out, size_t* len, const char* s, size_t n) {
    size_t room = MAXPATH - 1 - std::min(*len, size_t{MAXPATH - 1});
    n = std::min(n, room);
    std::memcpy(out + *len, s, n);
    *len += n;
}

}  // namespace

// Splits path into drive ("X:"), directory (through the last "\" or "/"),
// name and extension (from the last "."). Each non-null part is cut to its
// buffer size less one and zero-terminated.
void dos_fnsplit(const char* path, char* drive, char* dir, char* name, char* ext) {
    if (!path) path = "";
    bool letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
    size_t driveLen = letter && path[1] == ':' ? 2 : 0;
    const char* rest = path + driveLen;
    const char* file = rest;
    for (const char* q = rest; *q; ++q)
        if (*q == '\\' || *q == '/') file = q + 1;
    size_t fileLen = std::strlen(file);
    const char* dot = std::strrchr(file, '.');
    if (std::strcmp(file, ".") == 0 || std::strcmp(file, "..") == 0) dot = nullptr;
    size_t nameLen = dot ? static_cast<size_t>(dot - file) : fileLen;

    CopyCut(drive, path, driveLen, MAXDRIVE - 1);
    CopyCut(dir, rest, static_cast<size_t>(file - rest), MAXDIR - 1);
    CopyCut(name, file, nameLen, MAXFILE - 1);
    CopyCut(ext, file + nameLen, fileLen - nameLen, MAXEXT - 1);
}

// Joins drive, directory, name and extension into path (MAXPATH bytes),
// adding the ":", "\" and "." that a part lacks. Null parts count as empty;
// the result is cut to MAXPATH - 1 characters and zero-terminated.
void dos_fnmerge(char* path, const char* drive, const char* dir, const char* name, const char* ext) {
    if (!path) return;
    if (!drive) drive = "";
    if (!dir) dir = "";
    if (!name) name = "";
    if (!ext) ext = "";
    // Made apart and then copied: path may be one of the parts.
    char out[MAXPATH];
    size_t at = 0;
    size_t len = std::strlen(drive);
    AppendCut(out, &at, drive, len);
    if (len && drive[len - 1] != ':') AppendCut(out, &at, ":", 1);
    len = std::strlen(dir);
    AppendCut(out, &at, dir, len);
    if (len && dir[len - 1] != '\\' && dir[len - 1] != '/') AppendCut(out, &at, "\\", 1);
    AppendCut(out, &at, name, std::strlen(name));
    len = std::strlen(ext);
    if (len && ext[0] != '.') AppendCut(out, &at, ".", 1);
    AppendCut(out, &at, ext, len);
    out[at] = 0;
    std::memcpy(path, out, at + 1);
}

void dos_strupr(char* s) { dosnames::UpperAsciiInPlace(s); }

int dos_haswild(const char* path) { return dosnames::HasWildcards(path) ? 1 : 0; }

void dos_enter_critical() { sig_enter_change(); }
void dos_leave_critical() { sig_leave_change(); }
