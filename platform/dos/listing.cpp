// Listings: a directory's entries with their DOS names, in slots, and the
// lookups by DOS name and by host name over them.
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/dos/drive.h"
#include "platform/testhooks.h"

namespace dosdrive {

namespace {

// The names slot i of the sorted part had when it was listed.
const char* ListedDos(const Listing& l, size_t i) {
    if (!l.slots[i].named) return l.slots[i].dos;
    return l.listedAs.at(i).dos.c_str();
}
const char* ListedHost(const Listing& l, size_t i) {
    if (!l.slots[i].named) return l.slots[i].host.c_str();
    return l.listedAs.at(i).host.c_str();
}

// Records slot i under key, or marks the key as shown by more than one.
void IndexOnce(std::map<std::string, size_t>& index, const std::string& key, size_t i) {
    auto [it, added] = index.emplace(key, i);
    if (!added) it->second = kNotUnique;
}

}  // namespace

void SetDos(Entry& e, const std::string& name) {
    size_t n = std::min(name.size(), kDosLen);
    std::memset(e.dos, 0, sizeof e.dos);
    std::memcpy(e.dos, name.data(), n);
    e.fcb = dosnames::NameFcb(name);
}

void SetDos(Entry& e, const dosnames::DosName& name) {
    std::memcpy(e.dos, name.data(), kDosLen);
    std::memset(e.dos + kDosLen, 0, sizeof e.dos - kDosLen);
    e.fcb = dosnames::NameFcb(name);
}

// Orders names as upper case, without making the upper-case copy.
int CompareNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = Upper(*a), y = Upper(*b);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
        if (!x) return 0;
    }
}

// A volume's own listing: its 8.3 names, in its directory's order, shown
// upper case (a stored lower-case byte is found as any other). Every slot
// is found through the side index, as a slot named through the drive is;
// there is no sorted part. A name more than one entry shows (a damaged
// directory, bad bytes shown alike as "?") is found for none of them.
int KeepStoredNames(DirNode* n, std::vector<HostEntry>& raw) {
    auto list = std::make_unique<Listing>();
    list->slots.resize(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        Entry& e = list->slots[i];
        e.host = std::move(raw[i].name);
        SetDos(e, dosnames::UpperAscii(e.host));
        e.kind = raw[i].kind;
        e.hs = static_cast<int16_t>(raw[i].attr < 0 ? -1 : raw[i].attr & (FA_HIDDEN | FA_SYSTEM));
        e.gone = false;
        e.named = true;
        e.id = raw[i].id;
        IndexOnce(list->dosNamed, e.dos, i);
        IndexOnce(list->hostNamed, e.host, i);
    }
    list->sorted = 0;
    n->list = std::move(list);
    return 0;
}

// Lists a node's directory once; later calls answer from the listing. A
// failed allocation throws and is not kept: the next call lists again.
int EnsureListed(DirNode* n) {
    if (n->list) return 0;
    if (n->listError) return -n->listError;
    if (hook_faulted(SVC_LIST)) throw std::bad_alloc();
    // The drive's room, kept from one directory to the next; not after a
    // directory of very many entries.
    DRIVE& d = *g_drive;
    std::vector<HostEntry>& raw = d.rawList;
    std::vector<dosnames::DosName>& dos = d.rawDos;
    std::vector<uint32_t>& order = d.rawOrder;
    std::vector<std::string_view>& names = d.rawNames;
    struct Release {
        DRIVE& d;
        ~Release() {
            if (d.rawList.capacity() <= kKeptEntries) return;
            std::vector<HostEntry>().swap(d.rawList);
            std::vector<dosnames::DosName>().swap(d.rawDos);
            std::vector<uint32_t>().swap(d.rawOrder);
            std::vector<std::string_view>().swap(d.rawNames);
        }
    } release{d};
    int rc = g_drive->be.ops->list_dir(g_drive->be.self, n->ref, &raw);
    if (rc < 0) {
        n->listError = -rc;
        return rc;
    }
    // The names move from the raw listing into the slots, in DOS order: a
    // directory of many entries is held once, not twice.
    if (g_drive->be.ops->stored_names) return KeepStoredNames(n, raw);
    names.resize(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) names[i] = raw[i].name;
    dosnames::AssignDosNames(names, &dos, &order, d.aliasRoom.get());
    auto list = std::make_unique<Listing>();
    list->slots.resize(raw.size());
    for (size_t k = 0; k < order.size(); ++k) {
        const size_t i = order[k];
        Entry& e = list->slots[k];
        e.host = std::move(raw[i].name);
        SetDos(e, dos[i]);
        e.kind = raw[i].kind;
        e.hs = -1;
        e.gone = false;
        e.named = false;
        e.id = raw[i].id;
    }
    list->sorted = list->slots.size();
    n->list = std::move(list);
    return 0;
}

namespace {

// Orders slots [0, sorted) by the host names they were listed by.
void MakeByHost(const Listing& l) {
    l.byHost.resize(l.sorted);
    for (size_t i = 0; i < l.sorted; ++i) l.byHost[i] = static_cast<uint32_t>(i);
    std::sort(l.byHost.begin(), l.byHost.end(),
              [&l](uint32_t a, uint32_t b) { return CompareNoCase(ListedHost(l, a), ListedHost(l, b)) < 0; });
    l.byHostMade = true;
}

// A DOS name as two numbers that order as strcmp orders the names: its
// first 16 bytes, zero-padded, read most significant byte first.
struct DosKey {
    uint64_t hi, lo;
};

inline uint64_t BigEndian(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}

inline DosKey KeyOf(const char (&dos)[16]) { return DosKey{BigEndian(dos), BigEndian(dos + 8)}; }

inline bool Less(const DosKey& a, const DosKey& b) { return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo; }

// A slot of the side index as a lookup answers it.
long SlotOf(size_t slot) { return slot == kNotUnique ? kAmbiguous : static_cast<long>(slot); }

// The live slot of a DOS name (upper case, exactly), -1 when none,
// kAmbiguous when more than one entry shows it. The

}  // namespace
// sorted part is searched by keys: a name longer than any entry shows is
// not in it.
long FindDos(const Listing& l, const char* name) {
    const size_t len = std::strlen(name);
    if (len <= kDosLen) {
        char padded[16] = {};
        std::memcpy(padded, name, len);
        const DosKey key = KeyOf(padded);
        size_t lo = 0, hi = l.sorted;
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            const Entry& e = l.slots[mid];
            // A renamed slot stays where its listed name put it.
            bool before = e.named ? std::strcmp(ListedDos(l, mid), name) < 0 : Less(KeyOf(e.dos), key);
            if (before)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo < l.sorted && !l.slots[lo].gone && !l.slots[lo].named && std::memcmp(l.slots[lo].dos, padded, 16) == 0)
            return static_cast<long>(lo);
    }
    if (!l.dosNamed.empty()) {
        auto it = l.dosNamed.find(name);
        if (it != l.dosNamed.end()) return SlotOf(it->second);
    }
    return -1;
}

namespace {

// The live slot of a host name: the one of exactly that name, else (when
// anyCase) the first that differs from it in case only; -1 when none,
// kAmbiguous when the name is no one entry's.
long FindHost(const Listing& l, const std::string& name, bool anyCase) {
    const char* key = name.c_str();
    long loose = -1;
    // The first two lookups of a listing look at every slot: a path typed
    // once is resolved without ordering its directories.
    if (!l.byHostMade && l.hostScans < 2) {
        ++l.hostScans;
        for (size_t i = 0; i < l.sorted; ++i) {
            const Entry& e = l.slots[i];
            if (e.gone || e.named || CompareNoCase(e.host.c_str(), key) != 0) continue;
            if (e.host == name) return static_cast<long>(i);
            if (loose < 0) loose = static_cast<long>(i);
        }
    } else {
        if (!l.byHostMade) MakeByHost(l);
        auto at = std::lower_bound(l.byHost.begin(), l.byHost.end(), key,
                                   [&l](uint32_t i, const char* k) { return CompareNoCase(ListedHost(l, i), k) < 0; });
        for (; at != l.byHost.end() && CompareNoCase(ListedHost(l, *at), key) == 0; ++at) {
            const Entry& e = l.slots[*at];
            if (e.gone || e.named) continue;
            if (e.host == name) return static_cast<long>(*at);
            if (loose < 0 || *at < static_cast<uint32_t>(loose)) loose = static_cast<long>(*at);
        }
    }
    if (!l.hostNamed.empty()) {
        auto it = l.hostNamed.find(name);
        if (it != l.hostNamed.end()) return SlotOf(it->second);
        if (anyCase && loose < 0) {
            it = l.hostNamed.find(dosnames::UpperAscii(name));
            if (it != l.hostNamed.end()) loose = SlotOf(it->second);
        }
    }
    return anyCase ? loose : -1;
}

}  // namespace

// Finds a name in a listing: by DOS name, then by host name, exact matches
// first, then ignoring the case of ASCII letters. With hostFirst the exact
// host name comes before all else, so that a name typed as the host has it
// reaches that very entry. -1 when absent; kAmbiguous when the first form
// that matches is shown by more than one entry, which is then no other's.
long FindEntry(const Listing& list, const std::string& name, bool hostFirst) {
    long at;
    if (hostFirst && (at = FindHost(list, name, false)) != -1) return at;
    if ((at = FindDos(list, name.c_str())) != -1) return at;
    if (!hostFirst && (at = FindHost(list, name, false)) != -1) return at;
    std::string up = dosnames::UpperAscii(name);
    if (up != name && (at = FindDos(list, up.c_str())) != -1) return at;
    return FindHost(list, name, true);
}

// Takes a slot out of the side index (a no-op for one that was listed).
void Unname(Listing& l, size_t i) {
    Entry& e = l.slots[i];
    if (!e.named) return;
    auto d = l.dosNamed.find(e.dos);
    if (d != l.dosNamed.end() && d->second == i) l.dosNamed.erase(d);
    auto h = l.hostNamed.find(e.host);
    if (h != l.hostNamed.end() && h->second == i) l.hostNamed.erase(h);
}

// The DOS name a file renamed into a directory takes: its new host name
// when that is a valid 8.3 name, else the lowest alias no live entry has.
std::string NewDosName(const Listing& l, const std::string& host) {
    if (dosnames::IsValid83(host)) return host;
    for (unsigned long n = 1;; ++n) {
        std::string alias = dosnames::AliasOf(host, n);
        if (FindDos(l, alias.c_str()) == -1) return alias;
    }
}

}  // namespace dosdrive
