// One layer of a block source's stack: what it does with the reads and
// writes of the disk, over the layer below it (none under the disk's own
// reader). The layers: the disk (its descriptor, or a split source's map),
// the read-ahead's copies, and on top either a dry run's copy-on-write or
// the undo file's journal. Each keeps its state in an object the block
// source owns; the record here only names it.
#pragma once

#include <cstddef>
#include <cstdint>

struct BLOCK_LAYER;

struct BLOCK_LAYER_OPS {
    // Reads exactly len bytes at off: 0 or a negative errno.
    int (*read)(BLOCK_LAYER& l, void* buf, size_t len, uint64_t off);
    // Writes exactly len bytes at off (held, or passed down): 0 or a
    // negative errno.
    int (*write)(BLOCK_LAYER& l, const void* buf, size_t len, uint64_t off);
    // A layer above takes a write of [off, off+len): any copy of it here or
    // below is stale from now on.
    void (*changing)(BLOCK_LAYER& l, uint64_t off, size_t len);
    // What was written reaches the disk before anything written after.
    int (*flush)(BLOCK_LAYER& l);
    // What was written is on the disk, to stay.
    int (*commit)(BLOCK_LAYER& l);
};

struct BLOCK_LAYER {
    const BLOCK_LAYER_OPS* ops = nullptr;
    void* self = nullptr;          // the layer's object
    BLOCK_LAYER* below = nullptr;  // nullptr for the disk's own reader
};

inline int layer_read(BLOCK_LAYER& l, void* buf, size_t len, uint64_t off) { return l.ops->read(l, buf, len, off); }
inline int layer_write(BLOCK_LAYER& l, const void* buf, size_t len, uint64_t off) {
    return l.ops->write(l, buf, len, off);
}
inline void layer_changing(BLOCK_LAYER& l, uint64_t off, size_t len) { l.ops->changing(l, off, len); }
inline int layer_flush(BLOCK_LAYER& l) { return l.ops->flush(l); }
inline int layer_commit(BLOCK_LAYER& l) { return l.ops->commit(l); }

// The layer's own reads of what lies below it, in the shape cow_read and
// undo_hold take (ctx: the layer below).
inline int layer_read_below(void* ctx, void* buf, size_t len, uint64_t off) {
    return layer_read(*static_cast<BLOCK_LAYER*>(ctx), buf, len, off);
}
// For a layer that neither holds nor copies anything: the call goes below.
inline void layer_pass_changing(BLOCK_LAYER& l, uint64_t off, size_t len) {
    if (l.below) layer_changing(*l.below, off, len);
}
inline int layer_pass_flush(BLOCK_LAYER& l) { return l.below ? layer_flush(*l.below) : 0; }
inline int layer_pass_commit(BLOCK_LAYER& l) { return l.below ? layer_commit(*l.below) : 0; }
