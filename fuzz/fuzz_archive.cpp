// libFuzzer target: one input is an archive, read member by member through
// the archive reader, and a member that sniffs as an archive read again
// through it; any broken rule of the reader aborts with its reason.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/archive/archive.h"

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

[[noreturn]] void Broken(const char* why) {
    std::fprintf(stderr, "\n==== invariant broken: %s\n", why);
    std::abort();
}

// Small limits, so that a bomb ends quickly with its reason.
constexpr ARCHIVE_LIMITS kLimits{1u << 20, 4u << 20, 2000};

// Reads every member of an open reader, and opens those that sniff as an
// archive through the reader while depth allows.
void ReadAll(ARCHIVE_READER* r, int depth) {
    ARCHIVE_MEMBER m;
    uint8_t buf[4096];
    for (;;) {
        int rc = archive_reader_next(r, &m);
        if (rc < -1 || rc > 1) Broken("next gave neither -1, 0 nor 1");
        if (rc == 0) return;
        if (rc == -1) {
            if (r->error == ARCHIVE_ERROR::None || r->message.empty()) Broken("an error with no reason or words");
            if (archive_reader_next(r, &m) != -1 || archive_reader_read(r, buf, sizeof buf) != -1)
                Broken("the reader went on after an error");
            return;
        }
        uint64_t got = 0;
        int64_t n = 0;
        if (depth > 0) {
            ARCHIVE_READER inner;
            if (archive_reader_open(&inner, archive_member_source(r), kLimits) == ARCHIVE_ERROR::None)
                ReadAll(&inner, depth - 1);
        }
        while ((n = archive_reader_read(r, buf, sizeof buf)) > 0) {
            if (uint64_t(n) > sizeof buf) Broken("a read gave more than asked");
            got += uint64_t(n);
        }
        if (got > kLimits.memberBytes || r->unpacked > kLimits.archiveBytes) Broken("a limit passed without an error");
        if (r->members > kLimits.members) Broken("more members than allowed");
        if (n < 0 && r->error == ARCHIVE_ERROR::None) Broken("a failed read with no reason");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte's low bit: whether the source can seek.
    bool seekable = size > 0 && (data[0] & 1) != 0;
    INPUT in{data, size, 0};
    ARCHIVE_SOURCE source;
    source.self = &in;
    source.read = InputRead;
    source.seek = seekable ? InputSeek : nullptr;
    (void)archive_sniff(data, size);
    ARCHIVE_READER r;
    if (archive_reader_open(&r, source, kLimits) != ARCHIVE_ERROR::None) {
        if (r.message.empty()) Broken("a refused open with no words");
        return 0;
    }
    ReadAll(&r, 1);
    return 0;
}
