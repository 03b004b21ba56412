#include "tests/support/fuzz_zipedit.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/archive/zipedit.h"
#include "tests/support/arcmake.h"

namespace zwtest {

namespace {

int SinkWrite(void* self, const void* buf, size_t n) {
    auto* out = static_cast<std::vector<uint8_t>*>(self);
    const auto* p = static_cast<const uint8_t*>(buf);
    out->insert(out->end(), p, p + n);
    return 0;
}

// The archive z written with edits; the result opened again must hold
// together with want entries, and written again whole must give itself.
// The broken rule, or "" when none.
const char* WriteAndReopen(ZIP_ARCHIVE* z, const std::vector<ZIP_EDIT>& edits, size_t want) {
    std::vector<uint8_t> out;
    ZIP_SINK sink{&out, SinkWrite};
    ZIP_ERROR err = zip_write(z, edits, sink);
    if (err != ZIP_ERROR::None) {
        // Only what the edits ask can be refused of an archive that opened.
        if (err != ZIP_ERROR::Encrypted && err != ZIP_ERROR::Method && err != ZIP_ERROR::BadEdit)
            return "an open archive's write failed";
        return out.empty() ? "" : "a refused write wrote bytes";
    }
    MEMORY_SOURCE in = MemoryOf(out);
    ZIP_ARCHIVE back;
    if (zip_open(&back, MemorySourceOf(&in, true), out.size()) != ZIP_ERROR::None)
        return "the written archive does not open";
    if (back.entries.size() != want) return "the written archive has other members";
    if (back.prefix != z->prefix || back.base != z->base) return "the stub moved";
    std::vector<uint8_t> again;
    ZIP_SINK sink2{&again, SinkWrite};
    if (zip_write(&back, {}, sink2) != ZIP_ERROR::None || again != out) return "a keep-all of the result changed it";
    return "";
}

const char* Check(const uint8_t* data, size_t size) {
    MEMORY_SOURCE in{data, size, 0};
    ZIP_ARCHIVE z;
    ZIP_ERROR err = zip_open(&z, MemorySourceOf(&in, true), size);
    if (err != ZIP_ERROR::None) {
        if (!z.entries.empty()) return "a refused archive kept entries";
        return *zip_error_name(err) ? "" : "a reason with no name";
    }
    size_t n = z.entries.size();
    if (zip_list(&z).size() != n) return "the list is not the entries";
    const char* broken = WriteAndReopen(&z, {}, n);
    if (*broken || n == 0) return broken;
    std::vector<ZIP_EDIT> edits(n);
    edits[0].action = ZIP_ACTION::Drop;
    if (*(broken = WriteAndReopen(&z, edits, n - 1))) return broken;
    static const uint8_t kContent[] = "MZ new content of the first member";
    MEMORY_SOURCE content{kContent, sizeof kContent, 0};
    edits[0] = {ZIP_ACTION::Replace, "", MemorySourceOf(&content, true)};
    if (*(broken = WriteAndReopen(&z, edits, n))) return broken;
    edits[0] = {ZIP_ACTION::Rename, "RENAMED.EXE", {}};
    return WriteAndReopen(&z, edits, n);
}

}  // namespace

bool CheckZipEditInput(const uint8_t* data, size_t size, std::string* why) {
    const char* broken = Check(data, size);
    if (why) *why = broken;
    return *broken == 0;
}

}  // namespace zwtest
