// The pure rules of DOS names (8.3 validity, aliases, masks, attribute
// masks). No system calls.

#include "platform/dos/names.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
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
char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The bytes that may stand in an 8.3 name (upper case only), by value:
// every name of every listing is checked byte by byte.
struct Valid83Table {
    bool ok[256] = {};
    constexpr Valid83Table() {
        for (int c = 'A'; c <= 'Z'; ++c) ok[c] = true;
        for (int c = '0'; c <= '9'; ++c) ok[c] = true;
        for (const char* p = "!#$%&'()-@^_`{}~"; *p; ++p) ok[static_cast<unsigned char>(*p)] = true;
    }
};
constexpr Valid83Table kValid83;

bool Valid83Char(char c) { return kValid83.ok[static_cast<unsigned char>(c)]; }

// Cleans one part of a host name for an alias into out, keeping at most
// max bytes: blanks and dots go, other bytes not allowed in an 8.3 name
// become "_", letters go upper case. Answers the length kept.
size_t CleanInto(std::string_view part, char* out, size_t max) {
    size_t n = 0;
    for (char c : part) {
        if (n == max) break;
        if (c == ' ' || c == '.') continue;
        char u = UpperChar(c);
        out[n++] = Valid83Char(u) ? u : '_';
    }
    return n;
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

// The cleaned base (1 to 6 characters) and extension (at most 3) that the
// aliases of a host name are made of.
struct AliasStem {
    char base[kAliasBaseLen];
    size_t baseLen;
    char ext[kExtLen];
    size_t extLen;
};

AliasStem StemOf(std::string_view host) {
    AliasStem st;
    size_t dot = host.rfind('.');
    st.baseLen = CleanInto(dot == std::string_view::npos ? host : host.substr(0, dot), st.base, kAliasBaseLen);
    if (st.baseLen == 0) {
        st.base[0] = '_';
        st.baseLen = 1;
    }
    st.extLen = dot == std::string_view::npos ? 0 : CleanInto(host.substr(dot + 1), st.ext, kExtLen);
    return st;
}

// The alias BASE~N.EXT: as much of the base as leaves the name 8 long.
// Any N below 2^32 fits a DosName; a larger one, which no directory
// reaches, is cut where the DosName ends.
DosName MakeAlias(const AliasStem& st, unsigned long n) {
    char digits[24];
    size_t nd = 0;
    do {
        digits[nd++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    const size_t tail = nd + 1;
    const size_t keep = std::min(tail < kBaseLen ? kBaseLen - tail : 0, st.baseLen);
    DosName a{};
    size_t at = 0;
    auto put = [&a, &at](char c) {
        if (at < a.size() - 1) a[at++] = c;  // the last byte stays the terminator
    };
    for (size_t i = 0; i < keep; ++i) put(st.base[i]);
    put('~');
    while (nd) put(digits[--nd]);
    if (st.extLen) {
        put('.');
        for (size_t i = 0; i < st.extLen; ++i) put(st.ext[i]);
    }
    return a;
}

// The key the aliases of one stem share: BASE.EXT.
DosName StemKey(const AliasStem& st) {
    DosName k{};
    std::memcpy(k.data(), st.base, st.baseLen);
    k[st.baseLen] = '.';
    std::memcpy(k.data() + st.baseLen + 1, st.ext, st.extLen);
    return k;
}

// name upper-cased into *out (zero-padded) when that is a valid 8.3 name;
// false when it is not. As IsValid83(UpperAscii(name)), in one pass.
bool Upper83(std::string_view name, DosName* out) {
    const size_t len = name.size();
    if (len < 1 || len > kBaseLen + 1 + kExtLen) return false;
    size_t dot = std::string_view::npos;
    for (size_t i = 0; i < len; ++i) {
        char u = UpperChar(name[i]);
        if (u == '.') {
            if (dot != std::string_view::npos) return false;
            dot = i;
        } else if (!Valid83Char(u)) {
            return false;
        }
        (*out)[i] = u;
    }
    size_t baseLen = dot == std::string_view::npos ? len : dot;
    if (baseLen < 1 || baseLen > kBaseLen) return false;
    if (dot != std::string_view::npos && (len - dot - 1 < 1 || len - dot - 1 > kExtLen)) return false;
    return true;
}

// A DOS name's two halves as numbers that order as its bytes do.
inline void DosWords(const DosName& n, uint64_t* hi, uint64_t* lo) {
    std::memcpy(hi, n.data(), 8);
    std::memcpy(lo, n.data() + 8, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    *hi = __builtin_bswap64(*hi);
    *lo = __builtin_bswap64(*lo);
#endif
}

// Orders two names as strcmp does (they are zero-padded), two words at a
// time: every sort and lookup of a listing compares names.
inline int CompareDos(const DosName& a, const DosName& b) {
    uint64_t ah, al, bh, bl;
    DosWords(a, &ah, &al);
    DosWords(b, &bh, &bl);
    if (ah != bh) return ah < bh ? -1 : 1;
    if (al != bl) return al < bl ? -1 : 1;
    return 0;
}

inline bool SameDos(const DosName& a, const DosName& b) { return std::memcmp(a.data(), b.data(), a.size()) == 0; }

// Every byte reaches the low bits a table takes: the aliases of one stem
// differ only in their digits, the last bytes of the first word, and a
// hash that kept those in its high bits put them all in one place.
size_t HashDos(const DosName& n) {
    uint64_t a, b;
    std::memcpy(&a, n.data(), 8);
    std::memcpy(&b, n.data() + 8, 8);
    uint64_t h = a ^ (b * 0x9E3779B97F4A7C15ULL);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    return static_cast<size_t>(h);
}

// At most `count` DOS names, with a number each when `numbered`: one
// table, no allocation per name, and none per directory once it has grown
// to the largest. The empty name marks a free place; no alias and no stem
// is empty.
class DosNameTable {
  public:
    void Reset(size_t count, bool numbered) {
        size_t cap = 16;
        while (cap < count + count / 2) cap <<= 1;
        keys_.assign(cap, DosName{});
        if (numbered) values_.assign(cap, 0);
        mask_ = cap - 1;
    }
    // The place of name: where it stands, or the free one it would take.
    size_t Find(const DosName& name) const {
        size_t i = HashDos(name) & mask_;
        while (keys_[i][0] && !SameDos(keys_[i], name)) i = (i + 1) & mask_;
        return i;
    }
    void Release() {
        std::vector<DosName>().swap(keys_);
        std::vector<unsigned long>().swap(values_);
    }
    bool Holds(const DosName& name) const { return keys_[Find(name)][0] != 0; }
    void Add(const DosName& name) { keys_[Find(name)] = name; }
    // The number kept with name, made `fresh` when name is new.
    unsigned long& At(const DosName& name, unsigned long fresh) {
        size_t i = Find(name);
        if (!keys_[i][0]) {
            keys_[i] = name;
            values_[i] = fresh;
        }
        return values_[i];
    }

  private:
    std::vector<DosName> keys_;
    std::vector<unsigned long> values_;
    size_t mask_;
};

}  // namespace

std::string AliasOf(const std::string& hostName, unsigned long n) { return MakeAlias(StemOf(hostName), n).data(); }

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

// What AssignDosNames works in: the valid names and the rest, by index,
// and the aliases given with the next N of each stem.
struct AliasRoom {
    std::vector<uint32_t> valid, rest;
    DosNameTable aliases, nextN;
};

AliasRoom* NewAliasRoom() { return new AliasRoom; }
void AliasRoomFree::operator()(AliasRoom* room) const { delete room; }

// Gives each host name of one directory its DOS name; the result runs
// parallel to hostNames. Names that are valid 8.3 once upper-cased keep
// that form (first come in byte order wins); the rest get BASE~N.EXT with
// the lowest N not taken.
std::vector<std::string> AssignDosNames(const std::vector<std::string>& hostNames) {
    std::vector<std::string_view> views(hostNames.begin(), hostNames.end());
    std::vector<DosName> dos;
    AssignDosNames(views, &dos);
    std::vector<std::string> out;
    out.reserve(dos.size());
    for (const DosName& d : dos) out.emplace_back(d.data());
    return out;
}

// Only the names that need it are put in byte order: an 8.3 name keeps
// its own form whatever comes before it unless another differs from it in
// case only, so the valid names are sorted once by DOS name (ties by host
// name, which settles who keeps it) and the rest, usually few, by host
// name for their aliases.
void AssignDosNames(const std::vector<std::string_view>& hostNames, std::vector<DosName>* dos,
                    std::vector<uint32_t>* byDos, AliasRoom* room) {
    const size_t count = hostNames.size();
    dos->assign(count, DosName{});
    // The caller's room, kept from one directory to the next so that it is
    // made once; not after a directory of very many names.
    AliasRoom own;
    AliasRoom& r = room ? *room : own;
    std::vector<uint32_t>& valid = r.valid;
    std::vector<uint32_t>& rest = r.rest;
    DosNameTable& aliases = r.aliases;
    DosNameTable& nextN = r.nextN;
    struct Release {
        size_t count;
        AliasRoom& r;
        ~Release() {
            if (count <= 4096) return;
            std::vector<uint32_t>().swap(r.valid);
            std::vector<uint32_t>().swap(r.rest);
            r.aliases.Release();
            r.nextN.Release();
        }
    } release{count, r};
    valid.clear();
    rest.clear();
    valid.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        if (Upper83(hostNames[i], &(*dos)[i]))
            valid.push_back(static_cast<uint32_t>(i));
        else
            rest.push_back(static_cast<uint32_t>(i));
    }
    auto byHost = [&](uint32_t a, uint32_t b) {
        int c = hostNames[a].compare(hostNames[b]);
        return c != 0 ? c < 0 : a < b;
    };
    std::sort(valid.begin(), valid.end(), [&](uint32_t a, uint32_t b) {
        int c = CompareDos((*dos)[a], (*dos)[b]);
        return c != 0 ? c < 0 : byHost(a, b);
    });
    // Of names equal once upper-cased, the first keeps it; the others join the rest.
    size_t kept = 0;
    for (size_t k = 0; k < valid.size(); ++k) {
        uint32_t i = valid[k];
        if (kept > 0 && SameDos((*dos)[valid[kept - 1]], (*dos)[i])) {
            (*dos)[i] = DosName{};
            rest.push_back(i);
        } else {
            valid[kept++] = i;
        }
    }
    valid.resize(kept);
    auto byDosName = [&](uint32_t a, uint32_t b) { return CompareDos((*dos)[a], (*dos)[b]) < 0; };
    if (!rest.empty()) {
        std::sort(rest.begin(), rest.end(), byHost);
        // The aliases given so far, and for each stem the next N to try:
        // every lower N is taken already, and the taken names only grow.
        aliases.Reset(rest.size(), false);
        nextN.Reset(rest.size(), true);
        auto taken = [&](const DosName& a) {
            auto at = std::lower_bound(valid.begin(), valid.end(), a,
                                       [&](uint32_t i, const DosName& k) { return CompareDos((*dos)[i], k) < 0; });
            if (at != valid.end() && SameDos((*dos)[*at], a)) return true;
            return aliases.Holds(a);
        };
        for (uint32_t i : rest) {
            AliasStem st = StemOf(hostNames[i]);
            unsigned long& n = nextN.At(StemKey(st), 1UL);
            DosName alias = MakeAlias(st, n);
            while (taken(alias)) alias = MakeAlias(st, ++n);
            ++n;
            aliases.Add(alias);
            (*dos)[i] = alias;
        }
    }
    if (!byDos) return;
    if (rest.empty()) {
        byDos->assign(valid.begin(), valid.end());
        return;
    }
    // Both runs are in DOS order once the aliases are sorted, and no name
    // is in both: one merge orders the directory.
    std::sort(rest.begin(), rest.end(), byDosName);
    byDos->resize(count);
    std::merge(valid.begin(), valid.end(), rest.begin(), rest.end(), byDos->begin(), byDosName);
}

// 1 when mask has a "*" or a "?".
bool HasWildcards(const std::string& mask) { return mask.find_first_of("*?") != std::string::npos; }

// The mask laid out as its pattern: "*" fills its field with "?".
Fcb MaskFcb(const std::string& mask) {
    if (mask == "*.*") {  // what every walk asks for, twice a directory
        Fcb all;
        all.fill('?');
        return all;
    }
    std::string maskBase, maskExt;
    SplitName(mask, &maskBase, &maskExt);
    std::string pattern = MaskField(maskBase, kBaseLen) + MaskField(maskExt, kExtLen);
    Fcb f;
    for (size_t i = 0; i < f.size(); ++i) f[i] = UpperChar(pattern[i]);
    return f;
}

// The name laid out blank-padded in its two fields, in one pass to find
// its last dot: every entry of every listing is laid out.
Fcb NameFcb(const char* dosName) {
    Fcb f;
    f.fill(' ');
    size_t len = 0, dot = SIZE_MAX;
    for (; dosName[len]; ++len)
        if (dosName[len] == '.') dot = len;
    const bool dots = dosName[0] == '.' && (len == 1 || (len == 2 && dosName[1] == '.'));
    if (dot == SIZE_MAX || dots) dot = len;
    for (size_t i = 0; i < dot && i < kBaseLen; ++i) f[i] = UpperChar(dosName[i]);
    for (size_t i = 0; dot + 1 + i < len && i < kExtLen; ++i) f[kBaseLen + i] = UpperChar(dosName[dot + 1 + i]);
    return f;
}

namespace {

// High bit of each byte of w that is zero, and of no other byte.
inline uint64_t ZeroBytes(uint64_t w) {
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    return ~(((w & kLow7) + kLow7) | w | kLow7);
}

inline uint64_t DotBytes(uint64_t w) { return ZeroBytes(w ^ 0x2E2E2E2E2E2E2E2EULL); }

// The bytes of w below `keep` (at most 8) with zeros made blanks, the rest blanks.
inline uint64_t BlankPadded(uint64_t w, size_t keep) {
    constexpr uint64_t kBlanks = 0x2020202020202020ULL;
    uint64_t mask = keep >= 8 ? ~0ULL : (1ULL << (8 * keep)) - 1;
    mask &= ~((ZeroBytes(w) >> 7) * 0xFF);
    return (w & mask) | (kBlanks & ~mask);
}

}  // namespace

// As NameFcb of its text, a word at a time: a listed name is upper case
// already, zero-padded, and has no byte past its 15th.
Fcb NameFcb(const DosName& dosName) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (dosName[0] != '.') {
        uint64_t w[3] = {0, 0, 0};
        std::memcpy(w, dosName.data(), 16);
        // The last dot: byte i of the name is byte i % 8 of w[i / 8].
        size_t dot = 16;
        if (uint64_t d = DotBytes(w[1]))
            dot = 8 + (63 - __builtin_clzll(d)) / 8;
        else if (uint64_t e = DotBytes(w[0]))
            dot = (63 - __builtin_clzll(e)) / 8;
        Fcb f;
        uint64_t base = BlankPadded(w[0], dot);
        std::memcpy(f.data(), &base, 8);
        uint64_t ext = 0;
        if (dot < 16) std::memcpy(&ext, reinterpret_cast<const char*>(w) + dot + 1, 3);
        ext = BlankPadded(ext, 3);
        std::memcpy(f.data() + 8, &ext, 3);
        return f;
    }
#endif
    return NameFcb(dosName.data());
}

Fcb NameFcb(const std::string& dosName) {
    Fcb f;
    f.fill(' ');
    size_t dot = dosName.rfind('.');
    if (dot == std::string::npos || dosName == "." || dosName == "..") dot = dosName.size();
    for (size_t i = 0; i < dot && i < kBaseLen; ++i) f[i] = UpperChar(dosName[i]);
    for (size_t i = 0; dot + 1 + i < dosName.size() && i < kExtLen; ++i)
        f[kBaseLen + i] = UpperChar(dosName[dot + 1 + i]);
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
bool AttrListed(uint8_t attrib, uint8_t attrmask) { return (attrib & kListedBits & ~attrmask) == 0; }

}  // namespace dosnames
