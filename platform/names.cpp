// The pure rules of DOS names (8.3 validity, aliases, masks, attribute
// masks) and the DOS path split and merge. No system calls.

#include "platform/names.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/dos.h"

namespace dosnames {

namespace {

constexpr uint8_t kListedBits = FA_HIDDEN | FA_SYSTEM | FA_DIREC;
constexpr size_t kBaseLen = 8;
constexpr size_t kExtLen = 3;
// An alias keeps at most this much of the base ("~1" takes the other two).
constexpr size_t kAliasBaseLen = 6;

// The upper case of an ASCII letter; any other byte as it is.
char UpperChar(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether one byte may stand in an 8.3 name (upper case only).
bool Valid83Char(char c) {
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return c != '\0' && std::strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

// Cleans one part of a host name for an alias: blanks and dots go,
// other bytes not allowed in an 8.3 name become "_", letters go upper case.
std::string CleanPart(const std::string& part) {
    std::string out;
    out.reserve(part.size());
    for (char c : part) {
        if (c == ' ' || c == '.') continue;
        char u = UpperChar(c);
        out.push_back(Valid83Char(u) ? u : '_');
    }
    return out;
}

// Splits a DOS name at its last "." into base and extension; "." and ".."
// are bases without extension.
void SplitName(const std::string& name, std::string* base, std::string* ext) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || name == "." || name == "..") {
        *base = name;
        ext->clear();
    } else {
        *base = name.substr(0, dot);
        *ext = name.substr(dot + 1);
    }
}

// Lays one mask part out as a fixed field of `size`: "*" fills the rest
// with "?", what follows it is dropped, unused places are blanks.
std::string MaskField(const std::string& part, size_t size) {
    std::string field(size, ' ');
    for (size_t i = 0; i < part.size() && i < size; ++i) {
        if (part[i] == '*') {
            std::fill(field.begin() + static_cast<long>(i), field.end(), '?');
            break;
        }
        field[i] = part[i];
    }
    return field;
}

// Builds the alias BASE~N.EXT from a cleaned base (at most 6 characters)
// and extension (at most 3).
std::string MakeAlias(const std::string& base, const std::string& ext, unsigned long n) {
    std::string tail = "~" + std::to_string(n);
    size_t keep = tail.size() < kBaseLen ? kBaseLen - tail.size() : 0;
    std::string alias = base.substr(0, keep) + tail;
    if (!ext.empty()) alias += "." + ext;
    return alias;
}

// The cleaned base (at most 6 characters) and extension (at most 3) that
// the aliases of a host name are made of.
void AliasParts(const std::string& host, std::string* base, std::string* ext) {
    size_t dot = host.rfind('.');
    *base = CleanPart(dot == std::string::npos ? host : host.substr(0, dot));
    *ext = dot == std::string::npos ? std::string() : CleanPart(host.substr(dot + 1));
    if (base->empty()) *base = "_";
    base->resize(std::min(base->size(), kAliasBaseLen));
    ext->resize(std::min(ext->size(), kExtLen));
}

}  // namespace

std::string AliasOf(const std::string& hostName, unsigned long n) {
    std::string base, ext;
    AliasParts(hostName, &base, &ext);
    return MakeAlias(base, ext, n);
}

// Upper-cases a to z; every other byte stays.
std::string UpperAscii(std::string s) {
    for (char& c : s) c = UpperChar(c);
    return s;
}

// Upper-cases a to z of a zero-terminated string in place; null is left alone.
// Names arrive upper-cased far more often than not: eight bytes are tested
// at a time for a letter a to z, and only a block that holds one is changed.
void UpperAsciiInPlace(char* s) {
    if (!s) return;
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    size_t len = std::strlen(s);
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, s + i, 8);
        // The high bit of each byte b of 7 bits set when b >= 'a' and b <= 'z'.
        uint64_t low = w & ~kHigh;
        uint64_t lower = ((low + kOnes * (0x80 - 'a')) & ~(low + kOnes * (0x80 - 'z' - 1)) & ~w) & kHigh;
        if (lower == 0) continue;
        w -= lower >> 2;  // 0x20 off each lower-case letter
        std::memcpy(s + i, &w, 8);
    }
    for (; i < len; ++i) s[i] = UpperChar(s[i]);
}

// 1 when a and b are equal but for the case of ASCII letters.
bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (UpperChar(a[i]) != UpperChar(b[i])) return false;
    return true;
}

// 1 when name is a valid upper-case 8.3 name: BASE or BASE.EXT.
bool IsValid83(const std::string& name) {
    size_t dot = name.find('.');
    size_t baseLen = dot == std::string::npos ? name.size() : dot;
    if (baseLen < 1 || baseLen > kBaseLen) return false;
    if (dot != std::string::npos) {
        size_t extLen = name.size() - dot - 1;
        if (extLen < 1 || extLen > kExtLen) return false;
    }
    for (size_t i = 0; i < name.size(); ++i)
        if (i != dot && !Valid83Char(name[i])) return false;
    return true;
}

// Gives each host name of one directory its DOS name; the result runs
// parallel to hostNames. Names that are valid 8.3 once upper-cased keep
// that form (first come in byte order wins); the rest get BASE~N.EXT with
// the lowest N not taken.
std::vector<std::string> AssignDosNames(const std::vector<std::string>& hostNames) {
    std::vector<size_t> order(hostNames.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return hostNames[a] < hostNames[b]; });

    std::vector<std::string> dos(hostNames.size());
    std::unordered_set<std::string> taken;
    taken.reserve(hostNames.size() * 2);
    std::vector<size_t> rest;

    for (size_t i : order) {
        std::string up = UpperAscii(hostNames[i]);
        if (IsValid83(up) && taken.insert(up).second)
            dos[i] = std::move(up);
        else
            rest.push_back(i);
    }

    // Next N to try for each (base, extension) pair: every lower N is taken
    // already, and the taken set only grows.
    std::unordered_map<std::string, unsigned long> nextN;
    for (size_t i : rest) {
        std::string base, ext;
        AliasParts(hostNames[i], &base, &ext);
        unsigned long& n = nextN.try_emplace(base + "." + ext, 1UL).first->second;
        std::string alias = MakeAlias(base, ext, n);
        while (taken.count(alias)) alias = MakeAlias(base, ext, ++n);
        ++n;
        taken.insert(alias);
        dos[i] = std::move(alias);
    }
    return dos;
}

// 1 when mask has a "*" or a "?".
bool HasWildcards(const std::string& mask) {
    return mask.find_first_of("*?") != std::string::npos;
}

// The mask laid out as its pattern: "*" fills its field with "?".
Fcb MaskFcb(const std::string& mask) {
    std::string maskBase, maskExt;
    SplitName(mask, &maskBase, &maskExt);
    std::string pattern = MaskField(maskBase, kBaseLen) + MaskField(maskExt, kExtLen);
    Fcb f;
    for (size_t i = 0; i < f.size(); ++i) f[i] = UpperChar(pattern[i]);
    return f;
}

// The name laid out blank-padded in its two fields.
Fcb NameFcb(const std::string& dosName) {
    Fcb f;
    f.fill(' ');
    size_t dot = dosName.rfind('.');
    if (dot == std::string::npos || dosName == "." || dosName == "..") dot = dosName.size();
    for (size_t i = 0; i < dot && i < kBaseLen; ++i) f[i] = UpperChar(dosName[i]);
    for (size_t i = 0; dot + 1 + i < dosName.size() && i < kExtLen; ++i) f[kBaseLen + i] = UpperChar(dosName[dot + 1 + i]);
    return f;
}

// "?" matches any character, the padding blank included.
bool FcbMatches(const Fcb& pattern, const Fcb& name) {
    for (size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] != '?' && pattern[i] != name[i]) return false;
    return true;
}

// 1 when dosName matches the mask component as an 8-plus-3 pattern.
bool MaskMatches(const std::string& mask, const std::string& dosName) {
    return FcbMatches(MaskFcb(mask), NameFcb(dosName));
}

// 1 when each of the entry's hidden, system and directory bits is in attrmask.
bool AttrListed(uint8_t attrib, uint8_t attrmask) {
    return (attrib & kListedBits & ~attrmask) == 0;
}

}  // namespace dosnames

namespace {

// Copies at most `max` bytes of [from, from + len) into out, zero-terminated;
// a null out is left alone.
void CopyCut(char* out, const char* from, size_t len, size_t max) {
    if (!out) return;
    size_t n = std::min(len, max);
    std::memcpy(out, from, n);
    out[n] = '\0';
}

// Appends s to out, keeping out within MAXPATH - 1 characters.
void AppendCut(std::string* out, const char* s, size_t len) {
    size_t room = MAXPATH - 1 - std::min(out->size(), size_t{MAXPATH - 1});
    out->append(s, std::min(len, room));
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
void dos_fnmerge(char* path, const char* drive, const char* dir, const char* name,
                 const char* ext) {
    if (!path) return;
    if (!drive) drive = "";
    if (!dir) dir = "";
    if (!name) name = "";
    if (!ext) ext = "";
    std::string out;
    size_t len = std::strlen(drive);
    AppendCut(&out, drive, len);
    if (len && drive[len - 1] != ':') AppendCut(&out, ":", 1);
    len = std::strlen(dir);
    AppendCut(&out, dir, len);
    if (len && dir[len - 1] != '\\' && dir[len - 1] != '/') AppendCut(&out, "\\", 1);
    AppendCut(&out, name, std::strlen(name));
    len = std::strlen(ext);
    if (len && ext[0] != '.') AppendCut(&out, ".", 1);
    AppendCut(&out, ext, len);
    std::memcpy(path, out.c_str(), out.size() + 1);
}
