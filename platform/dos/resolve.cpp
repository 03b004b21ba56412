// Paths: the directory part of a DOS path resolved to its node, an entry
// to its slot, and a typed path to its DOS form (dos_truename).
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/dos/drive.h"

namespace dosdrive {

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
        drive = g_drive->be.ops->default_drive;
    }
    bool absolute = IsSep(path[i]) || (drive && g_drive->be.ops->default_drive);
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

// Resolves the directory part of a DOS path ("\A\B\", "A\", "" ...) to its
// node. errno tells why it failed: ENOENT when it names nothing.
DirNode* ResolveDir(const std::string& dirPart) {
    // The walk asks for the same directory many times in a row.
    if (g_drive->lastNode && dirPart == g_drive->lastDirPart) {
        g_drive->lastNode->used = ++g_drive->clock;
        return g_drive->lastNode;
    }
    auto lit = g_drive->literal.find(dirPart);
    if (lit != g_drive->literal.end()) {
        auto it = g_drive->nodes.find(lit->second);
        if (it != g_drive->nodes.end()) {
            it->second->used = ++g_drive->clock;
            g_drive->lastDirPart = dirPart;
            g_drive->lastNode = it->second.get();
            return g_drive->lastNode;
        }
    }
    // The longest run of steps of the trail whose components this part shares.
    size_t common = 0;
    while (common < g_drive->trail.size()) {
        size_t at = g_drive->trail[common].at;
        if (at > dirPart.size() || at > g_drive->trailPart.size() ||
            dirPart.compare(0, at, g_drive->trailPart, 0, at) != 0)
            break;
        ++common;
    }
    // The first step is the top alone, which the drive and root decide on
    // characters that may lie past it: the walk picks up after a component.
    size_t i = 0;
    std::string key;
    DirNode* node;
    if (common >= 2) {
        g_drive->trail.resize(common);
        for (TrailStep& t : g_drive->trail) t.node->used = ++g_drive->clock;  // as a walk from the top would
        i = g_drive->trail.back().at;
        key = g_drive->trail.back().key;
        node = g_drive->trail.back().node;
    } else {
        g_drive->trail.clear();
        key = TopKey(dirPart.c_str(), &i);
        node = NodeFor(key, nullptr, "");
        if (node) g_drive->trail.push_back(TrailStep{i, node, key});
    }
    g_drive->trailPart = dirPart;
    const std::string kUp = "..";       // short: no allocation
    std::string& comp = g_drive->comp;  // kept: no allocation per component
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
        if (child && !g_drive->trail.empty() && g_drive->trail.back().node == node)
            g_drive->trail.push_back(TrailStep{i, child, childKey});
        node = child;
        key = std::move(childKey);
    }
    if (node) {
        if (g_drive->literal.size() > 256) g_drive->literal.clear();
        g_drive->literal[dirPart] = key;
        g_drive->lastDirPart = dirPart;
        g_drive->lastNode = node;
        Pin pin(node);
        Trim();
    }
    return node;
}

namespace {
// The length of a DOS path's directory part: through its last separator,
// or its drive ("C:").
size_t DirPartLength(const char* path) {
    size_t len = std::strlen(path);
    while (len > 0 && !IsSep(path[len - 1])) --len;
    if (len > 0) return len;
    return path[0] && path[1] == ':' ? 2 : 0;
}

}  // namespace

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
    std::string& dirPart = g_drive->entryDir;  // kept: no allocation per lookup
    std::string& last = g_drive->entryLast;
    // The entry the last search gave, asked for by the directory searched
    // and the name given: a DOS name holds no separator, so that is the
    // path's directory part. A slot of the sorted part only: its DOS name
    // is no other's.
    if (g_drive->givenNode && g_drive->givenNode == g_drive->lastNode) {
        const Entry& e = g_drive->givenNode->list->slots[g_drive->givenSlot];
        const size_t dirLen = g_drive->lastDirPart.size();
        if (!e.gone && !e.named && std::strncmp(path, g_drive->lastDirPart.data(), dirLen) == 0 &&
            std::strcmp(path + dirLen, e.dos) == 0) {
            g_drive->lastNode->used = ++g_drive->clock;
            *node = g_drive->givenNode;
            *index = static_cast<long>(g_drive->givenSlot);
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
    if (g_drive->lastNode && g_drive->lastDirPart.size() == cut &&
        std::memcmp(g_drive->lastDirPart.data(), path, cut) == 0) {
        g_drive->lastNode->used = ++g_drive->clock;
        n = g_drive->lastNode;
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

namespace {

// Walks a typed path component by component into its DOS form; the
// result as dos_truename gives it, but for the length. When inside is
// given, it gets the answer for the path taken one level further, as a
// directory to go into, and insideErrno the reason when that is -1.
int Truename(const char* path, std::string* out, int* inside = nullptr, int* insideErrno = nullptr) {
    const char* p = path;
    int rc = 0;
    int why = 0;  // the reason of the first -1, as an errno value
    bool found = true;
    // Where the walk stops: a component missing before the last makes the
    // path name no directory; the first reason given stands.
    auto stop = [&](int result, int reason = 0) {
        if (rc == 0) {
            rc = result;
            why = reason;
        }
        found = false;
    };
    // The path taken one level further answers as the path does, but where
    // its last component decides otherwise below.
    int further = -3;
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
        if (!node) stop(errno == ENOENT || errno == ENOTDIR ? 1 : -1, errno);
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
                    stop(-1, -lr);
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
                if (!child) stop(errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? 1 : -1, errno);
                node = child;
                key = childKey;
            }
        } else if (dosnames::HasWildcards(comp)) {
            *out += comp;
            stop(last ? 0 : 1);
            further = 1;  // a pattern is no directory to go into
        } else {
            // The last component: its DOS name when it exists.
            int lr = EnsureListed(node);
            long at = lr < 0 ? -1 : FindEntry(*node->list, comp, true);
            *out += at < 0 ? comp : std::string((*node->list)[at].dos);
            if (lr < 0) {
                stop(-1, -lr);
            } else if (inside && (at < 0 || (*node->list)[at].kind != HK_DIR)) {
                further = 1;
            } else if (inside) {
                // Gone into as the walk of the directory will.
                const std::string host = (*node->list)[at].host;
                std::string childKey = ChildKey(key, host);
                DirNode* child;
                {
                    Pin pin(node);  // the parent must outlive the child's opening
                    child = NodeFor(childKey, node, host);
                }
                if (child) {
                    further = 0;
                } else {
                    further = errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? 1 : -1;
                    *insideErrno = errno;
                }
            }
        }
        if (last) break;
        p = end + 1;
    }
    if (inside) {
        if (rc != 0 || further == -3) {
            *inside = rc;
            *insideErrno = why;
        } else {
            *inside = further;
        }
    }
    Trim();
    return rc;
}

}  // namespace

}  // namespace dosdrive

using namespace dosdrive;

namespace {

// dos_truename's answer into out, and with inside (null: not asked) the
// answer for the directory below the path.
int TruenameInto(const char* path, char* out, int* inside) try {
    std::string dos;
    int insideErrno = 0;
    int rc = Truename(path, &dos, inside, inside ? &insideErrno : nullptr);
    if (dos.size() >= static_cast<size_t>(MAXPATH)) {
        out[0] = 0;
        return -2;
    }
    std::memcpy(out, dos.c_str(), dos.size() + 1);
    if (inside && *inside == -1) errno = insideErrno;
    return rc;
} catch (const std::bad_alloc&) {
    out[0] = 0;
    if (inside) *inside = -1;
    return NoMemory();
} catch (const std::length_error&) {
    out[0] = 0;
    if (inside) *inside = -1;
    return NoMemory();
}

}  // namespace

int dos_truename(const char* path, char* out) { return TruenameInto(path, out, nullptr); }

int dos_truename_inside(const char* path, char* out, int* inside) { return TruenameInto(path, out, inside); }
