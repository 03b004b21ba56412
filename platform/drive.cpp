// The DOS drive: DOS paths, 8.3 names, searches, attributes and handles,
// kept over one backend (the host's tree or memory).
//
// Each host directory is listed once and kept, with the DOS names of its
// entries sorted, so that the searches and the lookups that follow answer
// from memory. A change made through the drive (rename, delete) updates
// that listing in place; names already given keep their DOS names.
//
// As on a FAT disk, an entry keeps its slot: a deleted one becomes a
// tombstone, a renamed one takes its new name where it stands, and one moved
// in from another directory is added at the end. Searches walk the slots by
// index, so a change never shows a search an entry twice, and costs a
// lookup, not a copy of the directory.

#include <sys/resource.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/backend/backend.h"
#include "platform/dos.h"
#include "platform/test/hooks.h"
#include "platform/image.h"
#include "platform/dos/names.h"
#include "platform/term/signals.h"

namespace {

struct Entry {
    std::string host;  // the host's name
    char dos[16];      // its DOS name, upper case, at most kDosLen long, zero-padded
    dosnames::Fcb fcb; // the DOS name in its 8-plus-3 fields
    HostKind kind;
    int16_t hs;        // hidden and system bits, -1 until read
    bool gone;         // deleted or moved out: a tombstone
    bool named;        // named through the drive: found by the side index
    FileId id;         // the file as listed, or as last opened by this name
};

// The names a renamed slot of the sorted part was listed by: its place in
// the order of the listing rests on them.
struct Listed {
    std::string host;
    std::string dos;
};

// One directory's slots. Slots [0, sorted) came from the listing, sorted by
// DOS name, and are found by binary search; a slot named through the drive
// since then (renamed in place or moved in at the end) is found through
// the side index instead. Names given through the drive are upper case,
// so one map by host name serves exact and case-blind lookups alike.
struct Listing {
    std::vector<Entry> slots;
    size_t sorted = 0;
    // Slots [0, sorted) by host name, ignoring case: made by the first
    // lookup by host name, which a walk by DOS names never makes.
    mutable std::vector<uint32_t> byHost;
    mutable bool byHostMade = false;
    mutable int hostScans = 0;  // lookups by host name made without it
    std::map<std::string, size_t> dosNamed;   // DOS name -> slot of a named entry
    std::map<std::string, size_t> hostNamed;  // host name -> slot of a named entry
    std::map<size_t, Listed> listedAs;        // renamed slots of [0, sorted)
    Entry& operator[](size_t i) { return slots[i]; }
    const Entry& operator[](size_t i) const { return slots[i]; }
};

struct DirNode {
    DirRef ref = -1;
    const std::string* key = nullptr;  // host names from the top, joined by '/': the cache's key
    std::unique_ptr<Listing> list;   // null until listed
    int listError = 0;               // the listing's errno when it failed
    int pins = 0;                    // open searches on it
    unsigned long used = 0;          // for eviction
};

// Holds a node in the cache for as long as it is in scope.
struct Pin {
    explicit Pin(DirNode* n) : node(n) { node->pins++; }
    ~Pin() { node->pins--; }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    DirNode* node;
};

struct Search {
    bool open = false;
    DirNode* node = nullptr;
    size_t next = 0;
    size_t end = 0;                  // slots added after the search began are not its own
    dosnames::Fcb pattern;
    bool all = false;                // the pattern matches every name
    uint8_t attrmask = 0;
};

// A stretch of the file kept in memory: whole pages around what was read.
// Its buffer is made on the first miss and kept with the handle's slot, so
// later files opened in that slot read into it without an allocation.
struct Segment {
    int64_t start = 0;
    int64_t len = 0;  // 0: empty
    std::unique_ptr<uint8_t[]> bytes;
};

// An open file. Reads are served from two segments, one for the head of
// the file (its headers) and one for whatever else was read last (the entry
// window, the tail); writes go through to the file and into the segments,
// so every read sees the bytes as they stand.
struct Handle {
    bool used = false;
    int fd = -1;
    bool write = false;
    bool peek = false;
    DirNode* node = nullptr;  // where the file was opened: its directory and slot
    long slot = -1;
    int64_t pos = 0;
    int64_t size = 0;  // the file's length, kept up to date by our writes; -1 until asked after a peek
    Segment seg[2];
};

constexpr size_t kDosLen = 12;  // the longest DOS name an entry shows
// In the side index of a volume's own listing: a name more than one entry
// shows, which stands for none of them.
constexpr size_t kNotUnique = static_cast<size_t>(-1);
// What a lookup answers for such a name.
constexpr long kAmbiguous = -2;

constexpr int64_t kLine = 64;                // the unit of a fill: a cache line
constexpr int64_t kMinFill = 1024;           // what a fill reads at least
constexpr int64_t kMaxSegment = 16 * 1024;   // larger reads go straight to the file
constexpr int64_t kDirect = 2048;            // and, when not held already, reads of this much

constexpr size_t kKeptEntries = 4096;  // the largest listing whose room is kept
constexpr int kFirstHandle = 5;
constexpr size_t kMaxNodes = 48;
constexpr size_t kMinNodes = 4;
constexpr int64_t kMax32 = 0x7FFFFFFF;

const Backend* g_be = nullptr;
std::unordered_map<std::string, std::unique_ptr<DirNode>> g_nodes;
std::unordered_map<std::string, std::string> g_literal;  // DOS dir part -> key
std::string g_lastDirPart;           // the directory part resolved last
DirNode* g_lastNode = nullptr;       // and its node
// The walk to the directory part resolved from its components last, one
// step per directory reached: the components after step k begin at
// g_trailPart[g_trail[k].at]. A walk with the same beginning picks up at
// its last step in common instead of at the top: a tree walk asks for
// each child of the directory it came from. A step holds only while every
// step before it does, since its lookup was made in their listings.
struct TrailStep {
    size_t at;
    DirNode* node;
    std::string key;
};
std::string g_trailPart;
std::vector<TrailStep> g_trail;
unsigned long g_clock = 0;
size_t g_maxNodes = kMaxNodes;       // directory descriptors the cache may keep
std::vector<Search> g_searches;
std::vector<Handle> g_handles;
// A peek, once closed, keeps its descriptor and what was read through it
// in its slot until the next open or change: the walk peeks at every file
// and at once opens again each one it scans. An open for reading of that
// same entry, in that same slot, takes them and asks the open file for its
// length and identity, instead of opening the name a second time.
int g_kept = -1;  // the slot's index, -1 for none
// The entry a search gave last: the walk opens it next, by its directory's
// path and the name given.
DirNode* g_givenNode = nullptr;
size_t g_givenSlot = 0;

bool IsSep(char c) { return c == '\\' || c == '/'; }

// What a service answers when memory ran out under it.
int NoMemory() {
    errno = ENOMEM;
    return -1;
}


// Closes the kept descriptor, if any.
void DropKept() {
    if (g_kept < 0) return;
    Handle& h = g_handles[static_cast<size_t>(g_kept)];
    g_be->close(h.fd);
    h.fd = -1;
    h.node = nullptr;
    for (auto& sg : h.seg) sg.len = 0;
    g_kept = -1;
}

void DropNode(DirNode* n) {
    if (n->ref >= 0) g_be->close_dir(n->ref);
    n->ref = -1;
}

// A node about to go: nothing may reach it, or find a way through it.
void Forget(DirNode* n) {
    if (n == g_lastNode) g_lastNode = nullptr;
    if (n == g_givenNode) g_givenNode = nullptr;
    if (g_kept >= 0 && g_handles[static_cast<size_t>(g_kept)].node == n) DropKept();
    for (Handle& h : g_handles)
        if (h.node == n) h.node = nullptr;  // an open peek of it is not kept
    for (size_t k = 0; k < g_trail.size(); ++k)
        if (g_trail[k].node == n) {
            g_trail.resize(k);
            break;
        }
}

void ClearCache() {
    DropKept();
    g_givenNode = nullptr;
    for (Handle& h : g_handles) h.node = nullptr;
    g_lastNode = nullptr;
    g_trail.clear();
    for (auto& kv : g_nodes) DropNode(kv.second.get());
    g_nodes.clear();
    g_literal.clear();
}

// As many directories as the descriptor limit leaves room for, after the
// standard three, the files the logic holds open at once and a margin.
size_t NodeBudget() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxNodes;
    constexpr rlim_t kReserve = 3 + 4 + 3;
    rlim_t room = rl.rlim_cur > kReserve ? rl.rlim_cur - kReserve : 0;
    return std::clamp(static_cast<size_t>(std::min<rlim_t>(room, kMaxNodes)), kMinNodes, kMaxNodes);
}

// Keeps the cache within its budget: once over it, the least recently used
// unpinned nodes go, down to three quarters of it, so that a walk through
// many directories looks over the cache once every few directories rather
// than for each.
void Trim() {
    if (g_nodes.size() <= g_maxNodes) return;
    const size_t target = std::max(kMinNodes, g_maxNodes - g_maxNodes / 4);
    using Slot = decltype(g_nodes)::iterator;
    Slot idle[2 * kMaxNodes];
    size_t count = 0;
    for (auto it = g_nodes.begin(); it != g_nodes.end(); ++it)
        if (it->second->pins == 0 && count < std::size(idle)) idle[count++] = it;
    const size_t evict = std::min(count, g_nodes.size() - std::min(target, g_nodes.size()));
    if (evict == 0) return;
    std::partial_sort(idle, idle + evict, idle + count,
                      [](const Slot& a, const Slot& b) { return a->second->used < b->second->used; });
    for (size_t k = 0; k < evict; ++k) {
        DirNode* n = idle[k]->second.get();
        Forget(n);
        DropNode(n);
        g_nodes.erase(idle[k]);  // n goes with its entry; the other places stay
    }
    g_literal.clear();
}

bool OutOfDescriptors(int rc) { return rc == -EMFILE || rc == -ENFILE; }

// Closes every cached directory no open search holds (nor the caller, by a
// pin), when an open has run out of descriptors; true when one was closed.
// An open search keeps its directory open, so a walk as deep as the limit
// less about five still runs short (at "ulimit -n 16", eleven levels).
bool DropIdle() {
    bool dropped = false;
    for (auto it = g_nodes.begin(); it != g_nodes.end();) {
        if (it->second->pins > 0) {
            ++it;
            continue;
        }
        Forget(it->second.get());
        DropNode(it->second.get());
        it = g_nodes.erase(it);
        dropped = true;
    }
    if (dropped) g_literal.clear();
    return dropped;
}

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

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Orders names as upper case, without making the upper-case copy.
int CompareNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = Upper(*a), y = Upper(*b);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
        if (!x) return 0;
    }
}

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
    // Kept from one directory to the next, so that their room is made
    // once; not after a directory of very many entries.
    static std::vector<HostEntry> raw;
    static std::vector<dosnames::DosName> dos;
    static std::vector<uint32_t> order;
    static std::vector<std::string_view> names;
    struct Release {
        ~Release() {
            if (raw.capacity() <= kKeptEntries) return;
            std::vector<HostEntry>().swap(raw);
            std::vector<dosnames::DosName>().swap(dos);
            std::vector<uint32_t>().swap(order);
            std::vector<std::string_view>().swap(names);
        }
    } release;
    int rc = g_be->list_dir(n->ref, &raw);
    if (rc < 0) {
        n->listError = -rc;
        return rc;
    }
    // The names move from the raw listing into the slots, in DOS order: a
    // directory of many entries is held once, not twice.
    if (g_be->stored_names) return KeepStoredNames(n, raw);
    names.resize(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) names[i] = raw[i].name;
    dosnames::AssignDosNames(names, &dos, &order);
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
            if (before) lo = mid + 1;
            else hi = mid;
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
        auto at = std::lower_bound(l.byHost.begin(), l.byHost.end(), key, [&l](uint32_t i, const char* k) {
            return CompareNoCase(ListedHost(l, i), k) < 0;
        });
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

// Finds a name in a listing: by DOS name, then by host name, exact matches
// first, then ignoring the case of ASCII letters. With hostFirst the exact
// host name comes before all else, so that a name typed as the host has it
// reaches that very entry. -1 when absent; kAmbiguous when the first form
// that matches is shown by more than one entry, which is then no other's.
long FindEntry(const Listing& list, const std::string& name, bool hostFirst = false) {
    long at;
    if (hostFirst && (at = FindHost(list, name, false)) != -1) return at;
    if ((at = FindDos(list, name.c_str())) != -1) return at;
    if (!hostFirst && (at = FindHost(list, name, false)) != -1) return at;
    std::string up = dosnames::UpperAscii(name);
    if (up != name && (at = FindDos(list, up.c_str())) != -1) return at;
    return FindHost(list, name, true);
}

// Why a lookup found no entry: none has the name, or more than one.
int LookupErrno(long at) { return at == kAmbiguous ? ENOTUNIQ : ENOENT; }

// Where the components of a path begin, and the key of the directory they
// start from: "/" or "." on a host, "C:/" for the root of a lettered drive.
// On a backend with a default drive every path starts at a drive's root.
std::string TopKey(const char* path, size_t* begin) {
    char drive = 0;
    size_t i = 0;
    if (path[0] && path[1] == ':') {
        drive = Upper(path[0]);
        i = 2;
    } else {
        drive = g_be->default_drive;
    }
    bool absolute = IsSep(path[i]) || (drive && g_be->default_drive);
    if (IsSep(path[i])) ++i;
    *begin = i;
    std::string key;
    if (drive) key = std::string(1, drive) + ":";
    key += absolute ? "/" : ".";
    return key;
}

std::string ChildKey(const std::string& key, const std::string& host) {
    std::string child;
    child.reserve(key.size() + 1 + host.size());
    child += key;
    if (key.back() != '/') child += '/';
    child += host;
    return child;
}

DirNode* NodeFor(const std::string& key, DirNode* parent, const std::string& hostName) {
    auto it = g_nodes.find(key);
    if (it != g_nodes.end()) {
        it->second->used = ++g_clock;
        return it->second.get();
    }
    DirRef ref = -1;
    auto open = [&] {
        if (parent) return g_be->open_dir(parent->ref, hostName.c_str(), &ref);
        bool lettered = key.size() >= 2 && key[1] == ':';
        return g_be->open_top(lettered ? key[0] : 0, key.back() == '/', &ref);
    };
    int rc = open();
    // The parent is pinned by the one resolving the path: it stays.
    if (OutOfDescriptors(rc) && DropIdle()) rc = open();
    if (rc < 0) {
        errno = -rc;
        return nullptr;
    }
    auto node = std::make_unique<DirNode>();
    node->ref = ref;
    node->used = ++g_clock;
    DirNode* raw = node.get();
    raw->key = &g_nodes.emplace(key, std::move(node)).first->first;
    return raw;
}

// Resolves the directory part of a DOS path ("\A\B\", "A\", "" ...) to its
// node. errno tells why it failed: ENOENT when it names nothing.
DirNode* ResolveDir(const std::string& dirPart) {
    // The walk asks for the same directory many times in a row.
    if (g_lastNode && dirPart == g_lastDirPart) {
        g_lastNode->used = ++g_clock;
        return g_lastNode;
    }
    auto lit = g_literal.find(dirPart);
    if (lit != g_literal.end()) {
        auto it = g_nodes.find(lit->second);
        if (it != g_nodes.end()) {
            it->second->used = ++g_clock;
            g_lastDirPart = dirPart;
            g_lastNode = it->second.get();
            return g_lastNode;
        }
    }
    // The longest run of steps of the trail whose components this part shares.
    size_t common = 0;
    while (common < g_trail.size()) {
        size_t at = g_trail[common].at;
        if (at > dirPart.size() || at > g_trailPart.size() || dirPart.compare(0, at, g_trailPart, 0, at) != 0) break;
        ++common;
    }
    // The first step is the top alone, which the drive and root decide on
    // characters that may lie past it: the walk picks up after a component.
    size_t i = 0;
    std::string key;
    DirNode* node;
    if (common >= 2) {
        g_trail.resize(common);
        for (TrailStep& t : g_trail) t.node->used = ++g_clock;  // as a walk from the top would
        i = g_trail.back().at;
        key = g_trail.back().key;
        node = g_trail.back().node;
    } else {
        g_trail.clear();
        key = TopKey(dirPart.c_str(), &i);
        node = NodeFor(key, nullptr, "");
        if (node) g_trail.push_back(TrailStep{i, node, key});
    }
    g_trailPart = dirPart;
    static const std::string kUp = "..";
    static std::string comp;  // kept: no allocation per component
    while (node && i < dirPart.size()) {
        size_t j = i;
        while (j < dirPart.size() && !IsSep(dirPart[j])) ++j;
        comp.assign(dirPart, i, j - i);
        i = j + 1;
        if (comp.empty() || comp == ".") continue;
        const std::string* host = &kUp;
        if (comp != "..") {
            int rc = EnsureListed(node);
            if (rc < 0) {
                errno = -rc;
                return nullptr;
            }
            long at = FindEntry(*node->list, comp);
            if (at < 0 || (*node->list)[at].kind != HK_DIR) {
                errno = at < 0 ? LookupErrno(at) : ENOENT;
                return nullptr;
            }
            host = &(*node->list)[at].host;  // the parent's listing, pinned below
        }
        std::string childKey = ChildKey(key, *host);
        DirNode* child;
        {
            Pin pin(node);  // the parent must outlive the child's opening
            child = NodeFor(childKey, node, *host);
        }
        // Opening the child may have closed a step before it: the trail
        // then ends there.
        if (child && !g_trail.empty() && g_trail.back().node == node) g_trail.push_back(TrailStep{i, child, childKey});
        node = child;
        key = std::move(childKey);
    }
    if (node) {
        if (g_literal.size() > 256) g_literal.clear();
        g_literal[dirPart] = key;
        g_lastDirPart = dirPart;
        g_lastNode = node;
        Pin pin(node);
        Trim();
    }
    return node;
}

// The length of a DOS path's directory part: through its last separator,
// or its drive ("C:").
size_t DirPartLength(const char* path) {
    size_t len = std::strlen(path);
    while (len > 0 && !IsSep(path[len - 1])) --len;
    if (len > 0) return len;
    return path[0] && path[1] == ':' ? 2 : 0;
}

// Splits a DOS path into its directory part and its last component.
void SplitLast(const char* path, std::string* dirPart, std::string* last) {
    size_t cut = DirPartLength(path);
    dirPart->assign(path, cut);
    last->assign(path + cut);
}

// Resolves a path to its directory's node and the index of its entry. A
// scan opens the files of one directory in a row, by the DOS names the
// search gave: that directory and an exact DOS name are tried first,
// without copying the path.
bool ResolveEntry(const char* path, DirNode** node, long* index) {
    static std::string dirPart, last;  // kept: no allocation per lookup
    // The entry the last search gave, asked for by the directory searched
    // and the name given: a DOS name holds no separator, so that is the
    // path's directory part. A slot of the sorted part only: its DOS name
    // is no other's.
    if (g_givenNode && g_givenNode == g_lastNode) {
        const Entry& e = g_givenNode->list->slots[g_givenSlot];
        const size_t dirLen = g_lastDirPart.size();
        if (!e.gone && !e.named && std::strncmp(path, g_lastDirPart.data(), dirLen) == 0 &&
            std::strcmp(path + dirLen, e.dos) == 0) {
            g_lastNode->used = ++g_clock;
            *node = g_givenNode;
            *index = static_cast<long>(g_givenSlot);
            return true;
        }
    }
    const size_t cut = DirPartLength(path);
    const char* name = path + cut;
    if (!name[0] || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        errno = ENOENT;
        return false;
    }
    DirNode* n;
    if (g_lastNode && g_lastDirPart.size() == cut && std::memcmp(g_lastDirPart.data(), path, cut) == 0) {
        g_lastNode->used = ++g_clock;
        n = g_lastNode;
    } else {
        dirPart.assign(path, cut);
        n = ResolveDir(dirPart);
        if (!n) return false;
    }
    int rc = EnsureListed(n);
    if (rc < 0) {
        errno = -rc;
        return false;
    }
    long at = FindDos(*n->list, name);
    if (at == -1) {
        last.assign(name);
        at = FindEntry(*n->list, last);
    }
    if (at < 0) {
        errno = LookupErrno(at);
        return false;
    }
    *node = n;
    *index = at;
    return true;
}

// A subdirectory's attribute byte, read from its own reference: a search
// reads it just before the walk goes into that directory, so it is opened
// now as the node the walk will find. False when it cannot be (no such
// primitive, no descriptor or memory left): then it is read by name.
bool DirAttr(DirNode* n, const Entry& e, int* attr) {
    if (!g_be->get_dir_dosattr) return false;
    try {
        Pin parent(n);
        DirNode* child = NodeFor(ChildKey(*n->key, e.host), n, e.host);
        if (!child) return false;
        Pin pin(child);
        Trim();
        return g_be->get_dir_dosattr(child->ref, attr) == 0;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

// Hidden and system bits of an entry, read once.
int HiddenSystem(DirNode* n, Listing& list, size_t i) {
    Entry& e = list[i];
    if (e.hs < 0) {
        int attr = -1;
        if (!(e.kind == HK_DIR && DirAttr(n, e, &attr)) && g_be->get_dosattr(n->ref, e.host.c_str(), &attr) < 0)
            attr = -1;
        e.hs = static_cast<int16_t>(attr < 0 ? 0 : (attr & (FA_HIDDEN | FA_SYSTEM)));
    }
    return e.hs;
}

// A map node made ahead of a change, so that recording the change in an
// index cannot fail for want of memory once the host has made it.
template <class Map>
typename Map::node_type MakeNode(typename Map::key_type key, typename Map::mapped_type value) {
    Map tmp;
    tmp.emplace(std::move(key), std::move(value));
    return tmp.extract(tmp.begin());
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

// Whether the name still stands for the file the drive knows by it, and
// not for one put in its place since. errno is ENOENT when it does not.
bool SameFile(DirNode* n, long at) {
    FileId id;
    int rc = g_be->identify(n->ref, (*n->list)[at].host.c_str(), &id);
    if (rc < 0) {
        errno = -rc;
        return false;
    }
    if (id != (*n->list)[at].id) {
        errno = ENOENT;
        return false;
    }
    return true;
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

// The slot an open takes: the lowest free one.
size_t FreeSlot() {
    size_t i = 0;
    while (i < g_handles.size() && g_handles[i].used) ++i;
    return i;
}

// Takes a handle slot.
int NewHandle(int fd, OpenMode mode, int64_t size, DirNode* node, long slot) {
    const bool write = mode == OPEN_WRITE;
    size_t i = FreeSlot();
    if (i == g_handles.size()) {
        try {
            g_handles.emplace_back();
        } catch (const std::bad_alloc&) {
            // Opened, and for writing the change begun, with no room for
            // its handle: undo both.
            g_be->close(fd);
            if (write) sig_leave_change();
            return NoMemory();
        }
    }
    Handle& h = g_handles[i];
    h.used = true;
    h.fd = fd;
    h.write = write;
    h.peek = mode == OPEN_PEEK;
    h.node = node;
    h.slot = slot;
    h.pos = 0;
    h.size = size;
    for (auto& sg : h.seg) sg.len = 0;
    return static_cast<int>(i) + kFirstHandle;
}

// The kept peek, taken by an open for reading of its own entry that would
// get its slot; -1 when there is none to take (it is then closed), 0 when
// the file is no regular one, as an open of it would fail.
int TakeKept(OpenMode mode, DirNode* n, long at) {
    if (g_kept < 0) return -1;
    const size_t i = static_cast<size_t>(g_kept);
    Handle& h = g_handles[i];
    if (mode != OPEN_READ || h.node != n || h.slot != at || FreeSlot() != i) {
        DropKept();
        return -1;
    }
    int64_t size = 0;
    FileId id;
    if (int rc = g_be->fd_stat(h.fd, &size, &id); rc < 0) {
        DropKept();
        errno = -rc;
        return 0;
    }
    g_kept = -1;
    (*n->list)[at].id = id;
    h.used = true;
    h.peek = false;
    h.pos = 0;
    h.size = size;
    return static_cast<int>(i) + kFirstHandle;
}

// Copies a header's few bytes without a call: most reads the header
// readers make are of 4 to 64 bytes.
inline void CopyBytes(uint8_t* to, const uint8_t* from, size_t n) {
    if (n > 64) {
        std::memcpy(to, from, n);
    } else if (n >= 16) {
        for (size_t i = 0; i + 16 < n; i += 16) std::memcpy(to + i, from + i, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else {
        for (size_t i = 0; i < n; ++i) to[i] = from[i];
    }
}

// A read that neither segment holds fills one: from the start of the file
// when it begins among the first kMinFill bytes (the headers), else from
// the cache line it begins in, through the line it ends in, and at least
// kMinFill bytes. Only what is asked for and its near neighbourhood is
// copied: most files are looked at for a few bytes of their head.
int64_t ReadMiss(Handle& h, uint8_t* buf, int64_t count, int64_t at, int64_t want) {
    const int64_t first = at < kMinFill ? 0 : at / kLine * kLine;
    int64_t last = std::max(first + kMinFill, (at + want + kLine - 1) / kLine * kLine);
    if (h.size >= 0) last = std::min(last, h.size);
    // A large read (the entry window) goes straight into the caller's
    // buffer: nothing near it is read again.
    if (want >= kDirect || last - first > kMaxSegment) return g_be->pread(h.fd, buf, static_cast<size_t>(count), at);
    Segment& sg = h.seg[first == 0 ? 0 : 1];
    if (!sg.bytes) sg.bytes.reset(new uint8_t[kMaxSegment]);
    sg.len = 0;
    int64_t got = g_be->pread(h.fd, sg.bytes.get(), static_cast<size_t>(last - first), first);
    if (got < 0) return -1;
    sg.start = first;
    sg.len = got;
    if (at >= first + got) return 0;  // the file is shorter than it was, or than asked
    int64_t n = std::min(want, first + got - at);
    CopyBytes(buf, sg.bytes.get() + (at - first), static_cast<size_t>(n));
    return n;
}

// Reads count bytes at the position through the segments; -1 on an error.
// A length not yet known (after a peek) clips nothing: the file's end is
// where its reads come back short.
inline int64_t CachedRead(Handle& h, uint8_t* buf, int64_t count) {
    const int64_t at = h.pos;
    if (count <= 0 || (h.size >= 0 && at >= h.size)) return 0;
    const int64_t want = h.size >= 0 ? std::min(count, h.size - at) : count;
    for (const Segment& sg : h.seg) {
        const int64_t off = at - sg.start;
        if (off >= 0 && off + want <= sg.len) {
            CopyBytes(buf, sg.bytes.get() + off, static_cast<size_t>(want));
            return want;
        }
    }
    return ReadMiss(h, buf, count, at, want);
}

// Brings the segments in line with bytes written at offset.
void WroteThrough(Handle& h, int64_t offset, const void* buf, int64_t count) {
    for (auto& sg : h.seg) {
        int64_t from = std::max(offset, sg.start), to = std::min(offset + count, sg.start + sg.len);
        if (from < to)
            std::memcpy(sg.bytes.get() + (from - sg.start), static_cast<const uint8_t*>(buf) + (from - offset),
                        static_cast<size_t>(to - from));
    }
    h.size = std::max(h.size, offset + count);
}

// The length of a file opened by a peek, asked the first time it is needed.
bool KnowSize(Handle& h) {
    if (h.size < 0) h.size = g_be->size(h.fd);
    return h.size >= 0;
}

inline Handle* H(int handle) {
    const size_t i = static_cast<size_t>(static_cast<long>(handle) - kFirstHandle);  // below the first: huge
    if (i >= g_handles.size() || !g_handles[i].used) return nullptr;
    return &g_handles[i];
}

int OpenFile(const char* path, OpenMode mode) try {
    const bool write = mode == OPEN_WRITE;
    hook_opened(path, write);
    if (hook_faulted(SVC_OPEN)) return -1;
    DirNode* n;
    long at;
    if (!ResolveEntry(path, &n, &at)) return -1;
    const Entry& e = (*n->list)[at];
    if (e.kind != HK_FILE) return -1;
    int kept = TakeKept(mode, n, at);
    if (kept >= 0) return kept > 0 ? kept : -1;
    int fd = -1;
    int64_t size = 0;
    bool writable = false;
    FileId id;
    int rc = g_be->open_file(n->ref, e.host.c_str(), mode, &fd, &size, &writable, &id);
    if (OutOfDescriptors(rc)) {
        n->pins++;
        bool dropped = DropIdle();
        n->pins--;
        if (dropped) rc = g_be->open_file(n->ref, e.host.c_str(), mode, &fd, &size, &writable, &id);
    }
    if (rc < 0) return -1;
    // A file opened for reading is the one its name now stands for, the one
    // that is scanned, and what the logic may later change. One opened for
    // writing must still be that file: a file swapped in since is never
    // written. A peek leaves the name standing for the file it stood for.
    bool same = true;
    if (write) same = id == e.id;
    else if (mode == OPEN_READ) (*n->list)[at].id = id;
    // Decided on the file that was opened, not on a look at its name before:
    // DOS refuses to write a read-only file, even for root, and nothing of a
    // file of 2 GiB or more is ever written.
    if (write && (!same || !writable || size > kMax32)) {
        g_be->close(fd);
        return -1;
    }
    if (write) sig_enter_change();
    return NewHandle(fd, mode, size, n, at);
} catch (const std::bad_alloc&) {
    return NoMemory();
} catch (const std::length_error&) {
    return NoMemory();
}

}  // namespace

void drive_mount(const Backend* backend) {
    if (g_be) DropKept();
    for (auto& h : g_handles)
        if (h.used) {
            g_be->close(h.fd);
            if (h.write) sig_leave_change();
        }
    g_handles.clear();
    if (g_be) ClearCache();
    g_searches.clear();
    g_be = backend;
    g_maxNodes = NodeBudget();
}

void dos_use_host() { drive_mount(&kHostBackend); }


// ---- file services by path ------------------------------------------------

// Every service that looks a path up, lists a directory or keeps a name
// may run out of memory: it then fails as it would for any other reason,
// with errno ENOMEM, and leaves the drive as it was.

int dos_open_read(const char* path) { return OpenFile(path, OPEN_READ); }
int dos_open_peek(const char* path) { return OpenFile(path, OPEN_PEEK); }
int dos_open_rw(const char* path) { return OpenFile(path, OPEN_WRITE); }

int dos_getattr(const char* path) try {
    DirNode* n;
    long at;
    if (!ResolveEntry(path, &n, &at)) return -1;
    Listing& list = *n->list;
    HostKind kind;
    bool writable = true;
    if (g_be->stat(n->ref, list[at].host.c_str(), &kind, &writable) < 0) return -1;
    int attr = -1;
    if (g_be->get_dosattr(n->ref, list[at].host.c_str(), &attr) < 0) attr = -1;
    int result;
    if (kind == HK_DIR)
        result = FA_DIREC | (attr < 0 ? 0 : attr & (FA_HIDDEN | FA_SYSTEM | FA_ARCH));
    else
        result = attr < 0 ? FA_ARCH : attr & (FA_HIDDEN | FA_SYSTEM | FA_ARCH);
    if (!writable) result |= FA_RDONLY;
    return result;
} catch (const std::bad_alloc&) {
    return NoMemory();
} catch (const std::length_error&) {
    return NoMemory();
}

int dos_haslinks(const char* path) try {
    DirNode* n;
    long at;
    if (!ResolveEntry(path, &n, &at)) return -1;
    if ((*n->list)[at].kind != HK_FILE) return -1;
    if (!g_be->has_links) return 0;
    int rc = g_be->has_links(n->ref, (*n->list)[at].host.c_str());
    if (rc < 0) {
        errno = -rc;
        return -1;
    }
    return rc;
} catch (const std::bad_alloc&) {
    return NoMemory();
} catch (const std::length_error&) {
    return NoMemory();
}

int dos_setattr(const char* path, uint8_t attr) try {
    if (hook_faulted(SVC_SETATTR)) return -1;
    DropKept();
    DirNode* n;
    long at;
    if (!ResolveEntry(path, &n, &at)) return -1;
    if (!SameFile(n, at)) return -1;
    std::string host = (*n->list)[at].host;
    const bool writable = (attr & FA_RDONLY) == 0;
    // A byte kept beside the entry says exactly what was asked, read-only
    // bit included, so it never contradicts the mode set with it. Without
    // one, none is made unless hidden or system must be kept.
    int old = -1;
    if (g_be->get_dosattr(n->ref, host.c_str(), &old) < 0) old = -1;
    const bool keep = old >= 0 || (attr & (FA_HIDDEN | FA_SYSTEM)) != 0;
    const int byte = (attr & (FA_RDONLY | FA_HIDDEN | FA_SYSTEM | FA_ARCH)) | (old >= 0 ? old & FA_DIREC : 0);
    sig_enter_change();
    // Write permission goes on before the byte is written and comes off
    // after: a user's extended attribute is set only while writable.
    int rc = 0;
    if (writable) rc = g_be->set_writable(n->ref, host.c_str(), true);
    if (rc == 0 && keep) rc = g_be->set_dosattr(n->ref, host.c_str(), byte);
    if (rc == 0 && !writable) rc = g_be->set_writable(n->ref, host.c_str(), false);
    (*n->list)[at].hs = -1;
    sig_leave_change();
    return rc < 0 ? -1 : 0;
} catch (const std::bad_alloc&) {
    return NoMemory();
} catch (const std::length_error&) {
    return NoMemory();
}

int dos_unlink(const char* path) try {
    if (hook_faulted(SVC_UNLINK)) return -1;
    DropKept();
    DirNode* n;
    long at;
    if (!ResolveEntry(path, &n, &at)) return -1;
    if (!SameFile(n, at)) return -1;
    const std::string& host = (*n->list)[at].host;
    HostKind kind;
    bool writable = false;
    if (g_be->stat(n->ref, host.c_str(), &kind, &writable) < 0) return -1;
    if (kind != HK_FILE || !writable) return -1;  // DOS refuses a read-only file
    sig_enter_change();
    int rc = g_be->unlink(n->ref, host.c_str());
    if (rc == 0) {
        Unname(*n->list, static_cast<size_t>(at));
        (*n->list)[at].gone = true;
    }
    sig_leave_change();
    return rc < 0 ? -1 : 0;
} catch (const std::bad_alloc&) {
    return NoMemory();
} catch (const std::length_error&) {
    return NoMemory();
}

int dos_rename(const char* from, const char* to) try {
    if (hook_faulted(SVC_RENAME)) return -1;
    DropKept();
    DirNode* fromDir;
    long at;
    if (!ResolveEntry(from, &fromDir, &at)) return -1;
    if (!SameFile(fromDir, at)) return -1;
    if ((*fromDir->list)[at].kind != HK_FILE) return -1;
    std::string dirPart, last;
    SplitLast(to, &dirPart, &last);
    if (last.empty() || last == "." || last == "..") return -1;
    DirNode* toDir;
    {
        Pin pin(fromDir);
        toDir = ResolveDir(dirPart);
    }
    if (!toDir || EnsureListed(toDir) < 0) return -1;
    Listing& src = *fromDir->list;
    Listing& dst = *toDir->list;
    std::string newHost = dosnames::UpperAscii(last);
    if (FindEntry(dst, newHost) != -1) return -1;  // never replaces
    // Everything the listings need is made before the host changes, so that
    // they cannot be left behind it for want of memory.
    const size_t i = static_cast<size_t>(at);
    // A volume stores the name it is given ("?" included, for the stored
    // bytes it stands for); a host name may need an alias.
    std::string newDos = g_be->stored_names ? newHost : NewDosName(dst, newHost);
    const bool sameDir = toDir == fromDir;
    const size_t slot = sameDir ? i : dst.slots.size();
    auto dosNode = MakeNode<std::map<std::string, size_t>>(newDos, slot);
    auto hostNode = MakeNode<std::map<std::string, size_t>>(newHost, slot);
    std::map<size_t, Listed>::node_type listedNode;
    Entry moved;
    if (sameDir) {
        if (i < src.sorted && !src[i].named) listedNode = MakeNode<std::map<size_t, Listed>>(i, Listed{src[i].host, src[i].dos});
    } else {
        moved = src[i];
        if (dst.slots.size() == dst.slots.capacity()) dst.slots.reserve(dst.slots.size() * 2 + 8);
    }
    sig_enter_change();
    int rc = g_be->rename(fromDir->ref, src[i].host.c_str(), toDir->ref, newHost.c_str());
    if (rc == 0) {
        Unname(src, i);
        if (sameDir) {
            // The entry keeps its slot, under its new name.
            if (listedNode) src.listedAs.insert(std::move(listedNode));
            Entry& e = src[i];
            e.host = std::move(newHost);
            SetDos(e, newDos);
            e.named = true;
            e.hs = -1;
        } else {
            src[i].gone = true;
            moved.host = std::move(newHost);
            SetDos(moved, newDos);
            moved.named = true;
            moved.hs = -1;
            dst.slots.push_back(std::move(moved));
        }
        dst.dosNamed.insert(std::move(dosNode));
        dst.hostNamed.insert(std::move(hostNode));
    }
    sig_leave_change();
    return rc < 0 ? -1 : 0;
} catch (const std::bad_alloc&) {
    return NoMemory();
} catch (const std::length_error&) {
    return NoMemory();
}

namespace {

// Walks a typed path component by component into its DOS form; the
// result as dos_truename gives it, but for the length.
int Truename(const char* path, std::string* out) {
    const char* p = path;
    int rc = 0;
    bool found = true;
    // Where the walk stops: a component missing before the last makes the
    // path name no directory; the first reason given stands.
    auto stop = [&](int why) {
        if (rc == 0) rc = why;
        found = false;
    };
    size_t begin = 0;
    std::string key = TopKey(p, &begin);
    // The drive and the root as DOS gives them: a volume's paths are all
    // full paths, a host path keeps the form it was typed in.
    if (key.size() >= 2 && key[1] == ':') *out += key.substr(0, 2);
    if (key.back() == '/') *out += '\\';
    p += begin;
    DirNode* node = nullptr;
    if (found) {
        node = NodeFor(key, nullptr, "");
        if (!node) stop(errno == ENOENT || errno == ENOTDIR ? 1 : -1);
    }
    for (bool first = true;; first = false) {
        const char* end = p;
        while (*end && !IsSep(*end)) ++end;
        const bool last = *end == 0;
        std::string comp(p, end);
        if (!first) *out += '\\';
        if (!found || comp.empty() || comp == ".") {
            *out += comp;
        } else if (comp == ".." || (!dosnames::HasWildcards(comp) && !last)) {
            // A directory to go into.
            std::string host = "..";
            if (comp != "..") {
                int lr = EnsureListed(node);
                long at = lr < 0 ? -1 : FindEntry(*node->list, comp, true);
                if (lr < 0) {
                    *out += comp;
                    stop(-1);
                } else if (at < 0) {
                    *out += comp;
                    stop(1);
                } else {
                    const Entry& e = (*node->list)[at];
                    *out += e.dos;
                    if (e.kind != HK_DIR) stop(1);
                    host = e.host;
                }
            } else {
                *out += comp;
            }
            if (found) {
                std::string childKey = ChildKey(key, host);
                DirNode* child;
                {
                    Pin pin(node);  // the parent must outlive the child's opening
                    child = NodeFor(childKey, node, host);
                }
                if (!child) stop(errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? 1 : -1);
                node = child;
                key = childKey;
            }
        } else if (dosnames::HasWildcards(comp)) {
            *out += comp;
            stop(last ? 0 : 1);
        } else {
            // The last component: its DOS name when it exists.
            int lr = EnsureListed(node);
            long at = lr < 0 ? -1 : FindEntry(*node->list, comp, true);
            *out += at < 0 ? comp : std::string((*node->list)[at].dos);
            if (lr < 0) stop(-1);
        }
        if (last) break;
        p = end + 1;
    }
    Trim();
    return rc;
}

}  // namespace

int dos_truename(const char* path, char* out) try {
    std::string dos;
    int rc = Truename(path, &dos);
    if (dos.size() >= static_cast<size_t>(MAXPATH)) {
        out[0] = 0;
        return -2;
    }
    std::memcpy(out, dos.c_str(), dos.size() + 1);
    return rc;
} catch (const std::bad_alloc&) {
    out[0] = 0;
    return NoMemory();
} catch (const std::length_error&) {
    out[0] = 0;
    return NoMemory();
}

// ---- file services by handle ----------------------------------------------

int32_t dos_read(int handle, void* buf, uint32_t count) try {
    Handle* h = H(handle);
    if (!h || hook_faulted(SVC_READ)) return -1;
    if (count > kMax32) count = static_cast<uint32_t>(kMax32);
    int64_t got = CachedRead(*h, static_cast<uint8_t*>(buf), count);
    if (got < 0) return -1;
    h->pos += got;
    return static_cast<int32_t>(got);
} catch (const std::bad_alloc&) {
    return NoMemory();
} catch (const std::length_error&) {
    return NoMemory();
}

int32_t dos_write(int handle, const void* buf, uint32_t count) {
    Handle* h = H(handle);
    if (!h || !h->write || hook_faulted(SVC_WRITE)) return -1;
    if (h->pos + static_cast<int64_t>(count) > kMax32) return -1;
    if (hook_lost(SVC_WRITE)) {
        h->pos += count;
        return static_cast<int32_t>(count);
    }
    int64_t put = g_be->pwrite(h->fd, buf, count, h->pos);
    if (put < 0) {
        for (auto& sg : h->seg) sg.len = 0;  // what reached the file is not known
        return -1;
    }
    WroteThrough(*h, h->pos, buf, put);
    h->pos += put;
    return static_cast<int32_t>(put);
}

int32_t dos_lseek(int handle, int32_t offset, int whence) {
    Handle* h = H(handle);
    if (!h || hook_faulted(SVC_SEEK)) return -1;
    int64_t base;
    switch (whence) {
        case DOS_SEEK_SET: base = 0; break;
        case DOS_SEEK_CUR: base = h->pos; break;
        case DOS_SEEK_END:
            if (!KnowSize(*h)) return -1;
            base = h->size;
            break;
        default: return -1;
    }
    int64_t pos = base + offset;
    if (pos < 0 || pos > kMax32) return -1;
    h->pos = pos;
    return static_cast<int32_t>(pos);
}

int32_t dos_tell(int handle) {
    Handle* h = H(handle);
    if (!h || h->pos > kMax32) return -1;
    return static_cast<int32_t>(h->pos);
}

int64_t dos_filelength(int handle) {
    Handle* h = H(handle);
    if (!h || hook_faulted(SVC_LENGTH)) return -1;
    // A file open for writing is asked each time: its length is what a
    // repair checks its work by.
    if (h->write) h->size = g_be->size(h->fd);
    else if (!KnowSize(*h)) return -1;
    return h->size;
}

int dos_chsize(int handle, int32_t length) {
    Handle* h = H(handle);
    if (!h || !h->write || length < 0 || hook_faulted(SVC_CHSIZE)) return -1;
    if (hook_lost(SVC_CHSIZE)) return 0;
    if (g_be->truncate(h->fd, length) < 0) {
        for (auto& sg : h->seg) sg.len = 0;
        h->size = g_be->size(h->fd);
        return -1;
    }
    h->size = length;
    // A change of length is rare; what is read after it comes from the file.
    for (auto& sg : h->seg) sg.len = 0;
    return 0;
}

int dos_commit(int handle) {
    Handle* h = H(handle);
    if (!h || hook_faulted(SVC_COMMIT)) return -1;
    return g_be->sync(h->fd) < 0 ? -1 : 0;
}

int dos_close(int handle) {
    Handle* h = H(handle);
    if (!h) return -1;
    if (h->peek && h->node) {
        DropKept();
        g_kept = handle - kFirstHandle;
        h->used = false;
        return 0;
    }
    g_be->close(h->fd);
    bool wrote = h->write;
    h->used = false;
    h->fd = -1;
    if (wrote) sig_leave_change();
    return 0;
}

// ---- directory search -----------------------------------------------------

namespace {

void EndSearch(FIND_DATA* ff) {
    if (ff->search >= 0 && ff->search < static_cast<int>(g_searches.size())) {
        Search& s = g_searches[ff->search];
        if (s.open && s.node) s.node->pins--;
        s = Search{};
    }
    ff->search = -1;
}

// Moves the search to its next listed entry and fills the record. It walks
// the directory's slots as they stand: a tombstone is passed over, a
// renamed entry is met under its new name.
int Step(FIND_DATA* ff) {
    Search& s = g_searches[ff->search];
    Listing& list = *s.node->list;
    const bool needHS = (s.attrmask & (FA_HIDDEN | FA_SYSTEM)) != (FA_HIDDEN | FA_SYSTEM);
    while (s.next < s.end) {
        size_t i = s.next++;
        const Entry& e = list[i];
        if (e.gone) continue;
        if (!s.all && !dosnames::FcbMatches(s.pattern, e.fcb)) continue;
        uint8_t attr = e.kind == HK_DIR ? FA_DIREC : FA_ARCH;
        // A search for subdirectories reads the attributes of directories
        // only: its files are passed over by the one who asks.
        if (needHS && (e.kind == HK_DIR || !(s.attrmask & FA_DIREC)))
            attr = static_cast<uint8_t>(attr | HiddenSystem(s.node, list, i));
        if (!dosnames::AttrListed(attr, s.attrmask)) continue;
        ff->attrib = attr;
        ff->time = ff->date = 0;
        ff->size = 0;
        std::memcpy(ff->name, e.dos, sizeof ff->name);
        g_givenNode = s.node;
        g_givenSlot = i;
        return 0;
    }
    EndSearch(ff);
    return 1;
}

}  // namespace

int dos_findfirst(const char* mask, FIND_DATA* ff, uint8_t attrmask) try {
    ff->search = -1;
    if (hook_faulted(SVC_FIND)) return -1;
    static std::string dirPart, pattern;  // kept: no allocation per search
    SplitLast(mask, &dirPart, &pattern);
    DirNode* n = ResolveDir(dirPart);
    if (!n) return errno == ENOENT || errno == ENOTDIR ? 1 : -1;
    if (EnsureListed(n) < 0) return -1;
    Search s;
    s.node = n;
    s.pattern = dosnames::MaskFcb(pattern);
    s.all = std::all_of(s.pattern.begin(), s.pattern.end(), [](char c) { return c == '?'; });
    s.attrmask = attrmask;
    s.next = 0;
    s.end = n->list->slots.size();
    if (!dosnames::HasWildcards(pattern)) {
        // A plain name is one lookup; the record shows that entry or none.
        long at = FindEntry(*n->list, pattern);
        if (at < 0) return 1;
        s.next = static_cast<size_t>(at);
        s.end = s.next + 1;
        s.all = true;
    }
    size_t slot = 0;
    while (slot < g_searches.size() && g_searches[slot].open) ++slot;
    if (slot == g_searches.size()) g_searches.emplace_back();
    s.open = true;
    g_searches[slot] = s;
    n->pins++;
    ff->search = static_cast<int>(slot);
    return Step(ff);
} catch (const std::bad_alloc&) {
    EndSearch(ff);
    return NoMemory();
} catch (const std::length_error&) {
    EndSearch(ff);
    return NoMemory();
}

int dos_findnext(FIND_DATA* ff) try {
    if (ff->search < 0 || ff->search >= static_cast<int>(g_searches.size()) ||
        !g_searches[ff->search].open)
        return 1;
    if (hook_faulted(SVC_FIND)) {
        EndSearch(ff);
        return -1;
    }
    return Step(ff);
} catch (const std::bad_alloc&) {
    EndSearch(ff);
    return NoMemory();
} catch (const std::length_error&) {
    EndSearch(ff);
    return NoMemory();
}

void dos_findclose(FIND_DATA* ff) { EndSearch(ff); }

int dos_holds_image(int handle) {
    Handle* h = H(handle);
    if (!h) return 0;
    uint8_t head[512];
    int64_t pos = h->pos;
    h->pos = 0;
    int64_t got = CachedRead(*h, head, sizeof head);
    h->pos = pos;
    return got == static_cast<int64_t>(sizeof head) && image_holds_volume(head, sizeof head) ? 1 : 0;
}

char dos_getdrive() { return g_be ? g_be->default_drive : 0; }

// ---- heap -----------------------------------------------------------------

void* dos_calloc(size_t count, size_t size) {
    if (hook_faulted(SVC_HEAP)) return nullptr;
    return std::calloc(count, size);
}

void dos_free(void* block) { std::free(block); }
