#include "platform/disk/readahead.h"

namespace {

int RaLayerRead(BLOCK_LAYER& l, void* buf, size_t len, uint64_t off) {
    if (ra_take(*static_cast<READ_AHEAD*>(l.self), buf, len, off)) return 0;
    return layer_read(*l.below, buf, len, off);
}

int RaLayerWrite(BLOCK_LAYER& l, const void* buf, size_t len, uint64_t off) {
    ra_forget(*static_cast<READ_AHEAD*>(l.self), off, len);
    return layer_write(*l.below, buf, len, off);
}

void RaLayerChanging(BLOCK_LAYER& l, uint64_t off, size_t len) {
    ra_forget(*static_cast<READ_AHEAD*>(l.self), off, len);
    layer_pass_changing(l, off, len);
}

}  // namespace

const BLOCK_LAYER_OPS kReadAheadLayerOps = {RaLayerRead, RaLayerWrite, RaLayerChanging, layer_pass_flush,
                                            layer_pass_commit};
