// libFuzzer target: one input is an archive, read member by member through
// the archive reader, and a member that sniffs as an archive read again
// through it; any broken rule of the reader aborts with its reason.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/archive/archive.h"
#include "tests/support/arcmake.h"

namespace {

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
    zwtest::MEMORY_SOURCE in{data, size, 0};
    const ARCHIVE_SOURCE source = zwtest::MemorySourceOf(&in, seekable);
    (void)archive_sniff(data, size);
    ARCHIVE_READER r;
    if (archive_reader_open(&r, source, kLimits) != ARCHIVE_ERROR::None) {
        if (r.message.empty()) Broken("a refused open with no words");
        return 0;
    }
    ReadAll(&r, 1);
    return 0;
}
