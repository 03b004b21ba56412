#include "platform/fat/dirent.h"

#include <algorithm>
#include <cstring>

#include "platform/fat/layout.h"

using namespace fatlayout;

namespace {

// A stored name byte no DOS path can hold: a control byte (NUL included),
// a separator, or a dot, which would move the split of name and extension.
bool BadNameByte(uint8_t c) { return c < 0x20 || c == '/' || c == '\\' || c == '.'; }

// The 13 UCS-2 characters of a long-name entry.
void LfnChars(const uint8_t* e, uint16_t* out) {
    // The characters lie in separate groups between other fields of the entry, so their offsets
    // come from a table.
    for (size_t i = 0; i < kLfnCharsPerEntry; ++i) out[i] = Le16(e + kLfnCharAt[i]);
}

}  // namespace

uint8_t dirent_lfn_sum(const uint8_t* name) {
    uint8_t sum = 0;
    // Rotates the sum right by one bit, then adds the stored byte, dropping the carry: a sum of
    // 0x01 followed by 0x41 gives 0x80 + 0 + 0x41 = 0xC1.
    for (size_t i = 0; i < kNameLen; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

// The whole masked value must match: the long-name mark includes the label bit, so testing that
// bit alone would mix up the two kinds.
bool dirent_is_lfn(uint8_t attr) { return (attr & kAttrMask) == kAttrLongName; }

bool dirent_is_free(const uint8_t* e) { return e[kDirName] == kEntryFree; }

bool dirent_is_dot(const uint8_t* e) {
    return std::memcmp(e + kDirName, kDotName, kNameLen) == 0 || std::memcmp(e + kDirName, kDotDotName, kNameLen) == 0;
}

uint32_t dirent_cluster(const uint8_t* e, int type) {
    return Le16(e + kDirClusLo) | (type == 32 ? static_cast<uint32_t>(Le16(e + kDirClusHi)) << 16 : 0);
}

void dirent_set_cluster(uint8_t* e, int type, uint32_t cluster) {
    PutLe16(e + kDirClusLo, cluster);
    if (type == 32) PutLe16(e + kDirClusHi, cluster >> 16);
}

uint32_t dirent_size(const uint8_t* e) { return Le32(e + kDirFileSize); }

void dirent_shown_name11(const uint8_t* e, char* out) {
    std::memcpy(out, e + kDirName, kNameLen);
    // Must come before the loop, which would turn 0x05, a control byte, into "?".
    if (static_cast<uint8_t>(out[0]) == kEntryKanji) out[0] = static_cast<char>(kEntryFree);
    for (size_t i = 0; i < kNameLen; ++i)
        if (BadNameByte(static_cast<uint8_t>(out[i]))) out[i] = '?';
    if (out[0] == ' ') out[0] = '?';
}

std::string dirent_name(const uint8_t* e) {
    // Compared on the stored bytes, since the shown form has "?" for each dot.
    if (std::memcmp(e + kDirName, kDotName, kNameLen) == 0) return ".";
    if (std::memcmp(e + kDirName, kDotDotName, kNameLen) == 0) return "..";
    char raw[kNameLen];
    dirent_shown_name11(e, raw);
    size_t b = kBaseLen, x = kExtLen;
    while (b > 0 && raw[b - 1] == ' ') --b;
    while (x > 0 && raw[kBaseLen + x - 1] == ' ') --x;
    std::string name(raw, b);
    if (x) name += "." + std::string(raw + kBaseLen, x);
    return name;
}

namespace {

// A long name's UTF-16 units, up to the first 0, as UTF-8.
std::string LongNameUtf8(const std::vector<uint16_t>& chars) {
    std::string out;
    for (size_t i = 0; i < chars.size() && chars[i] != 0; ++i) {
        uint32_t cp = chars[i];
        // A high and a low surrogate make one code point, and ++i consumes the second: D83D DE00
        // gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < chars.size() && chars[i + 1] >= 0xDC00 && chars[i + 1] < 0xE000)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (chars[++i] - 0xDC00u);
        else if (cp >= 0xD800 && cp < 0xE000)
            cp = 0xFFFD;
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

}  // namespace

bool dirent_parse(LFN_STATE* s, const uint8_t* e, uint64_t at, int type, FAT_ITEM* out) {
    if (dirent_is_free(e)) {
        s->expect = 0;
        return false;
    }
    const uint8_t attr = e[kDirAttr];
    if (dirent_is_lfn(attr)) {
        // The physically first carries 0x40 | count, then count-1 ... 1; a
        // broken sequence is dropped.
        const uint8_t ordByte = e[kLfnOrd];
        const int ord = ordByte & kLfnOrdMask;
        if (ordByte & kLfnLast) {
            s->expect = ord ? ord : -1;
            s->sum = e[kLfnChecksum];
            s->slots = 1;
            s->at.assign(1, at);
            s->chars.assign(static_cast<size_t>(ord) * kLfnCharsPerEntry, 0);
        } else if (s->expect > 1 && ordByte == s->expect - 1 && e[kLfnChecksum] == s->sum) {
            s->expect--;
            s->slots++;
            s->at.push_back(at);
        } else {
            s->expect = -1;
            return false;
        }
        if (ord >= 1) LfnChars(e, s->chars.data() + static_cast<size_t>(ord - 1) * kLfnCharsPerEntry);
        return false;
    }
    const bool longOk = s->expect == 1 && dirent_lfn_sum(e + kDirName) == s->sum;
    s->expect = 0;
    if (attr & kAttrLabel) return false;
    std::string name = dirent_name(e);
    if (name.empty() || name == "." || name == "..") return false;
    *out = FAT_ITEM{};
    out->name = std::move(name);
    out->attr = attr;
    out->cluster = dirent_cluster(e, type);
    out->size = dirent_size(e);
    out->entry = at;
    out->lowerCase = e[kDirNtCase] & (kNtLowerBase | kNtLowerExt);
    out->lfnSlots = longOk ? s->slots : 0;
    if (longOk) {
        out->lfnAt = s->at;
        // Only an ASCII name can clash with an 8.3 name; others keep a
        // mark no 8.3 name holds.
        for (uint16_t c : s->chars) {
            if (c == 0) break;
            out->longKey += c < 0x80 ? static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c) : '\x01';
        }
        out->longName = LongNameUtf8(s->chars);
    }
    return true;
}

bool dirent_label(const uint8_t* e, std::string* label) {
    // Long-name entries carry the label bit too and have to be ruled out first.
    if (dirent_is_free(e) || dirent_is_lfn(e[kDirAttr]) || !(e[kDirAttr] & kAttrLabel)) return false;
    std::string l(reinterpret_cast<const char*>(e + kDirName), kNameLen);
    if (static_cast<uint8_t>(l[0]) == kEntryKanji) l[0] = static_cast<char>(kEntryFree);
    while (!l.empty() && (l.back() == ' ' || l.back() == 0)) l.pop_back();
    *label = l.substr(0, l.find('\0'));  // up to a NUL, as DOS reads it
    return true;
}

bool dirent_name11(const std::string& name, uint8_t* out) {
    // Filled before the checks, so out is overwritten even when the name is refused.
    std::memset(out, ' ', kNameLen);
    size_t dot = name.find('.');
    std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > kBaseLen || ext.size() > kExtLen || ext.find('.') != std::string::npos)
        return false;
    if (dot != std::string::npos && ext.empty()) return false;
    auto ok = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
               std::strchr("!#$%&'()-@^_`{}~", c) != nullptr;
    };
    for (char c : base + ext)
        if (!ok(static_cast<unsigned char>(c))) return false;
    std::copy(base.begin(), base.end(), out);  // fixed fields, blank-padded: no terminator
    std::copy(ext.begin(), ext.end(), out + kBaseLen);
    // A stored first byte of 0xE5 would mark the entry as deleted.
    if (out[0] == kEntryFree) out[0] = kEntryKanji;
    return true;
}

bool dirent_new_name11(const std::string& name, const uint8_t* old11, uint8_t* out) {
    std::string plain = name;
    for (char& c : plain)
        if (c == '?') c = '_';
    if (!dirent_name11(plain, out)) return false;
    char shown[kNameLen];
    dirent_shown_name11(old11, shown);
    const size_t dot = name.find('.');
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '?') continue;
        // Maps a place in the dotted name to the 11-byte field: in "AB.C?" the dot is at 2 and the
        // "?" at 4, giving 8 + (4 - 2 - 1) = 9.
        const size_t at = dot == std::string::npos || i < dot ? i : kBaseLen + (i - dot - 1);
        // A "?" is accepted only at a position where the old name shows one too; there is no
        // stored bad byte to keep elsewhere.
        if (shown[at] != '?') return false;
        out[at] = old11[at];
    }
    return true;
}
