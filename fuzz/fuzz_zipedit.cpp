// libFuzzer target: one input is a ZIP archive, opened by the rewriter and,
// when it holds together, written again kept whole, with its first member
// dropped and with it replaced, each into a sink that keeps the bytes; any
// broken rule of the rewriter aborts with its reason.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/archive/zipedit.h"

namespace {

struct INPUT {
    const uint8_t* data;
    size_t size, at;
};

int64_t InputRead(void* self, void* buf, size_t n) {
    auto* in = static_cast<INPUT*>(self);
    size_t take = n < in->size - in->at ? n : in->size - in->at;
    if (take) std::memcpy(buf, in->data + in->at, take);
    in->at += take;
    return int64_t(take);
}

int64_t InputSeek(void* self, int64_t offset, int whence) {
    auto* in = static_cast<INPUT*>(self);
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(in->at) : int64_t(in->size);
    if (offset < -base || offset > int64_t(in->size) - base) return -1;
    in->at = size_t(base + offset);
    return int64_t(in->at);
}

ARCHIVE_SOURCE SourceOf(INPUT* in) {
    ARCHIVE_SOURCE s;
    s.self = in;
    s.read = InputRead;
    s.seek = InputSeek;
    return s;
}

int SinkWrite(void* self, const void* buf, size_t n) {
    auto* out = static_cast<std::vector<uint8_t>*>(self);
    const auto* p = static_cast<const uint8_t*>(buf);
    out->insert(out->end(), p, p + n);
    return 0;
}

[[noreturn]] void Broken(const char* why) {
    std::fprintf(stderr, "\n==== invariant broken: %s\n", why);
    std::abort();
}

// The archive z written with edits; the result opened again must hold
// together with want entries, and written again whole must give itself.
void WriteAndReopen(ZIP_ARCHIVE* z, const std::vector<ZIP_EDIT>& edits, size_t want) {
    std::vector<uint8_t> out;
    ZIP_SINK sink{&out, SinkWrite};
    ZIP_ERROR err = zip_write(z, edits, sink);
    if (err != ZIP_ERROR::None) {
        // Only what the edits ask can be refused of an archive that opened.
        if (err != ZIP_ERROR::Encrypted && err != ZIP_ERROR::Method && err != ZIP_ERROR::BadEdit)
            Broken("an open archive's write failed");
        if (!out.empty()) Broken("a refused write wrote bytes");
        return;
    }
    INPUT in{out.data(), out.size(), 0};
    ZIP_ARCHIVE back;
    if (zip_open(&back, SourceOf(&in), out.size()) != ZIP_ERROR::None) Broken("the written archive does not open");
    if (back.entries.size() != want) Broken("the written archive has other members");
    if (back.prefix != z->prefix || back.base != z->base) Broken("the stub moved");
    std::vector<uint8_t> again;
    ZIP_SINK sink2{&again, SinkWrite};
    if (zip_write(&back, {}, sink2) != ZIP_ERROR::None || again != out) Broken("a keep-all of the result changed it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    INPUT in{data, size, 0};
    ZIP_ARCHIVE z;
    ZIP_ERROR err = zip_open(&z, SourceOf(&in), size);
    if (err != ZIP_ERROR::None) {
        if (!z.entries.empty()) Broken("a refused archive kept entries");
        if (*zip_error_name(err) == 0) Broken("a reason with no name");
        return 0;
    }
    size_t n = z.entries.size();
    if (zip_list(&z).size() != n) Broken("the list is not the entries");
    WriteAndReopen(&z, {}, n);
    if (n == 0) return 0;
    std::vector<ZIP_EDIT> edits(n);
    edits[0].action = ZIP_ACTION::Drop;
    WriteAndReopen(&z, edits, n - 1);
    static const uint8_t kContent[] = "MZ new content of the first member";
    INPUT content{kContent, sizeof kContent, 0};
    edits[0] = {ZIP_ACTION::Replace, "", SourceOf(&content)};
    WriteAndReopen(&z, edits, n);
    edits[0] = {ZIP_ACTION::Rename, "RENAMED.EXE", {}};
    WriteAndReopen(&z, edits, n);
    return 0;
}
