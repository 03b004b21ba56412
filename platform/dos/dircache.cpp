// The directory cache: the nodes of the directories the drive has opened,
// by key, within a budget of descriptors, least recently used going first.
#include <sys/resource.h>

#include <algorithm>
#include <iterator>

#include "platform/dos/drive.h"

namespace dosdrive {

void DropNode(DirNode* n) {
    if (n->ref >= 0) g_drive->be.ops->close_dir(g_drive->be.self, n->ref);
    n->ref = -1;
}

// A node about to go: nothing may reach it, or find a way through it.
void Forget(DirNode* n) {
    if (n == g_drive->lastNode) g_drive->lastNode = nullptr;
    if (n == g_drive->givenNode) g_drive->givenNode = nullptr;
    if (g_drive->kept >= 0 && g_drive->handles[static_cast<size_t>(g_drive->kept)].node == n) DropKept();
    for (Handle& h : g_drive->handles)
        if (h.node == n) h.node = nullptr;  // an open peek of it is not kept
    for (size_t k = 0; k < g_drive->trail.size(); ++k)
        if (g_drive->trail[k].node == n) {
            g_drive->trail.resize(k);
            break;
        }
}

void ClearCache() {
    DropKept();
    g_drive->givenNode = nullptr;
    for (Handle& h : g_drive->handles) h.node = nullptr;
    g_drive->lastNode = nullptr;
    g_drive->trail.clear();
    for (auto& kv : g_drive->nodes) DropNode(kv.second.get());
    g_drive->nodes.clear();
    g_drive->literal.clear();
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
    if (g_drive->nodes.size() <= g_drive->maxNodes) return;
    const size_t target = std::max(kMinNodes, g_drive->maxNodes - g_drive->maxNodes / 4);
    using Slot = decltype(g_drive->nodes)::iterator;
    Slot idle[2 * kMaxNodes];
    size_t count = 0;
    for (auto it = g_drive->nodes.begin(); it != g_drive->nodes.end(); ++it)
        if (it->second->pins == 0 && count < std::size(idle)) idle[count++] = it;
    const size_t evict = std::min(count, g_drive->nodes.size() - std::min(target, g_drive->nodes.size()));
    if (evict == 0) return;
    std::partial_sort(idle, idle + evict, idle + count,
                      [](const Slot& a, const Slot& b) { return a->second->used < b->second->used; });
    for (size_t k = 0; k < evict; ++k) {
        DirNode* n = idle[k]->second.get();
        Forget(n);
        DropNode(n);
        g_drive->nodes.erase(idle[k]);  // n goes with its entry; the other places stay
    }
    g_drive->literal.clear();
}

// Closes every cached directory no open search holds (nor the caller, by a
// pin), when an open has run out of descriptors; true when one was closed.
// An open search keeps its directory open, so a walk as deep as the limit
// less about five still runs short (at "ulimit -n 16", eleven levels).
bool DropIdle() {
    bool dropped = false;
    for (auto it = g_drive->nodes.begin(); it != g_drive->nodes.end();) {
        if (it->second->pins > 0) {
            ++it;
            continue;
        }
        Forget(it->second.get());
        DropNode(it->second.get());
        it = g_drive->nodes.erase(it);
        dropped = true;
    }
    if (dropped) g_drive->literal.clear();
    return dropped;
}

DirNode* NodeFor(const std::string& key, DirNode* parent, const std::string& hostName) {
    auto it = g_drive->nodes.find(key);
    if (it != g_drive->nodes.end()) {
        it->second->used = ++g_drive->clock;
        return it->second.get();
    }
    DirRef ref = -1;
    auto open = [&] {
        if (parent) return g_drive->be.ops->open_dir(g_drive->be.self, parent->ref, hostName.c_str(), &ref);
        bool lettered = key.size() >= 2 && key[1] == ':';
        return g_drive->be.ops->open_top(g_drive->be.self, lettered ? key[0] : 0, key.back() == '/', &ref);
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
    node->used = ++g_drive->clock;
    DirNode* raw = node.get();
    raw->key = &g_drive->nodes.emplace(key, std::move(node)).first->first;
    return raw;
}

}  // namespace dosdrive
