// Directory searches: dos_findfirst and dos_findnext over a listing's
// slots, with the hidden and system bits read as a search needs them.
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/dos/drive.h"
#include "platform/testhooks.h"

namespace dosdrive {

namespace {

// A subdirectory's attribute byte, read from its own reference: a search
// reads it just before the walk goes into that directory, so it is opened
// now as the node the walk will find. False when it cannot be (no such
// primitive, no descriptor or memory left): then it is read by name.
bool DirAttr(DirNode* n, const Entry& e, int* attr) {
    if (!g_drive->be.ops->get_dir_dosattr) return false;
    try {
        Pin parent(n);
        DirNode* child = NodeFor(ChildKey(*n->key, e.host), n, e.host);
        if (!child) return false;
        Pin pin(child);
        Trim();
        return g_drive->be.ops->get_dir_dosattr(g_drive->be.self, child->ref, attr) == 0;
    } catch (const std::bad_alloc&) { return false; } catch (const std::length_error&) {
        return false;
    }
}

// Hidden and system bits of an entry, read once.
int HiddenSystem(DirNode* n, Listing& list, size_t i) {
    Entry& e = list[i];
    if (e.hs < 0) {
        int attr = -1;
        if (!(e.kind == HK_DIR && DirAttr(n, e, &attr)) &&
            g_drive->be.ops->get_dosattr(g_drive->be.self, n->ref, e.host.c_str(), &attr) < 0)
            attr = -1;
        e.hs = static_cast<int16_t>(attr < 0 ? 0 : (attr & (FA_HIDDEN | FA_SYSTEM)));
    }
    return e.hs;
}

void EndSearch(FIND_DATA* ff) {
    if (g_drive && ff->search >= 0 && ff->search < static_cast<int>(g_drive->searches.size())) {
        Search& s = g_drive->searches[ff->search];
        if (s.open && s.node) s.node->pins--;
        s = Search{};
    }
    ff->search = -1;
}

// Moves the search to its next listed entry and fills the record. It walks
// the directory's slots as they stand: a tombstone is passed over, a
// renamed entry is met under its new name.
int Step(FIND_DATA* ff) {
    Search& s = g_drive->searches[ff->search];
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
        g_drive->givenNode = s.node;
        g_drive->givenSlot = i;
        return 0;
    }
    EndSearch(ff);
    return 1;
}

}  // namespace

}  // namespace dosdrive

using namespace dosdrive;

int dos_findfirst(const char* mask, FIND_DATA* ff, uint8_t attrmask) try {
    ff->search = -1;
    if (hook_faulted(SVC_FIND)) return -1;
    std::string& dirPart = g_drive->findDir;  // kept: no allocation per search
    std::string& pattern = g_drive->findPattern;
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
    while (slot < g_drive->searches.size() && g_drive->searches[slot].open) ++slot;
    if (slot == g_drive->searches.size()) g_drive->searches.emplace_back();
    s.open = true;
    g_drive->searches[slot] = s;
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
    if (!g_drive || ff->search < 0 || ff->search >= static_cast<int>(g_drive->searches.size()) ||
        !g_drive->searches[ff->search].open)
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
