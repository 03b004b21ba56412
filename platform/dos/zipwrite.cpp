// A ZIP archive searched by the drive, written again with the changes
// asked for of its members: its directory read again and checked, each
// change matched to its member, and the new archive written beside the old
// through the ZIP rewriter, flushed, and put in its place in one step.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "platform/archive/zipedit.h"
#include "platform/dos/drive.h"
#include "platform/dos/members.h"

using namespace dosdrive;

namespace {

// Where the new archive goes: a DOS handle, or nowhere (a dry run), its
// bytes counted.
struct HANDLE_SINK {
    int handle = -1;
    uint64_t bytes = 0;
};

int SinkWrite(void* self, const void* buf, size_t n) {
    auto* s = static_cast<HANDLE_SINK*>(self);
    s->bytes += n;
    if (s->handle < 0) return 0;
    const auto* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
        const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(n, size_t{1} << 20));
        if (dos_write(s->handle, p, piece) != static_cast<int32_t>(piece)) return -1;
        p += piece;
        n -= piece;
    }
    return 0;
}

int Refuse(ARC_FIND* f, const char* reason, const std::string& message) {
    std::strncpy(f->reason, reason, sizeof f->reason - 1);
    f->reason[sizeof f->reason - 1] = 0;
    std::strncpy(f->message, message.c_str(), sizeof f->message - 1);
    f->message[sizeof f->message - 1] = 0;
    return -1;
}

// The edits for the rewriter, one per entry of the directory, from the
// changes asked for: each matched to its entry by its place among the
// members as the reader gave them, which is the order of their local
// headers in the file, and checked by its name.
bool Edits(const ZIP_ARCHIVE& z, ArcSearch* s, std::vector<ZIP_EDIT>* edits, std::vector<FD_SOURCE>* contents,
           std::string* why) {
    std::vector<ZIP_LISTED> listed = zip_list(&z);
    std::vector<size_t> byPlace(listed.size());
    std::iota(byPlace.begin(), byPlace.end(), size_t{0});
    std::stable_sort(byPlace.begin(), byPlace.end(),
                     [&](size_t a, size_t b) { return listed[a].local < listed[b].local; });
    edits->assign(listed.size(), ZIP_EDIT{});
    contents->assign(s->changes.size(), FD_SOURCE{});
    for (size_t i = 0; i < s->changes.size(); i++) {
        const ArcChange& c = s->changes[i];
        if (c.ordinal >= byPlace.size() || listed[byPlace[c.ordinal]].name != c.name) {
            *why = "its directory does not match the members read";
            return false;
        }
        ZIP_EDIT& e = (*edits)[listed[byPlace[c.ordinal]].index];
        if (c.change == ARC_DROP) {
            e.action = ZIP_ACTION::Drop;
        } else if (c.change == ARC_RENAME) {
            e.action = ZIP_ACTION::Rename;
            e.name = c.newName;
        } else {
            FD_SOURCE& content = (*contents)[i];
            content.fd = c.spool;
            content.size = ::lseek(c.spool, 0, SEEK_END);
            e.action = ZIP_ACTION::Replace;
            e.content = FdSourceOf(&content);
        }
    }
    return true;
}

}  // namespace

int dos_arc_write(ARC_FIND* f, const char* path, bool dryRun) try {
    ArcSearch* s = ArcSlot(f->search);
    if (!s || !s->done || s->changes.empty()) return Refuse(f, "misuse", "the archive was not read to its end");
    if (!dos_arc_writable(f)) return Refuse(f, "cannot be written", "this archive is never written again");
    Handle* h = HandleOf(s->source);
    FD_SOURCE old;
    old.fd = h->fd;
    old.drive = true;
    old.size = g_drive->be.ops->size(g_drive->be.self, h->fd);
    if (old.size < 0 || old.size > kMax32)
        return Refuse(f, "too large to write", "an archive of 2 GiB or more is not written again");
    ZIP_ARCHIVE z;
    ZIP_ERROR e = zip_open(&z, FdSourceOf(&old), static_cast<uint64_t>(old.size));
    if (e != ZIP_ERROR::None) return Refuse(f, zip_error_name(e), "its directory cannot be read again");
    std::vector<ZIP_EDIT> edits;
    std::vector<FD_SOURCE> contents;
    std::string why;
    if (!Edits(z, s, &edits, &contents, &why)) return Refuse(f, "damaged", why);
    HANDLE_SINK sink;
    ZIP_SINK out;
    out.self = &sink;
    out.write = SinkWrite;
    if (dryRun) {
        e = zip_write(&z, edits, out);
        return e == ZIP_ERROR::None ? 0 : Refuse(f, zip_error_name(e), "the archive cannot be written again");
    }
    char tmp[MAXPATH];
    sink.handle = dos_create_beside(path, tmp);
    if (sink.handle < 0) return Refuse(f, "cannot be written", std::strerror(errno));
    e = zip_write(&z, edits, out);
    bool written = e == ZIP_ERROR::None && dos_commit(sink.handle) == 0;
    written = dos_close(sink.handle) == 0 && written;
    // The old archive is let go before it is replaced: a volume frees its
    // clusters, which no handle may still read.
    if (written) {
        HandleClose(s->source);
        s->source = -1;
    }
    if (!written || dos_replace(tmp, path) != 0) {
        const int err = errno;
        dos_unlink(tmp);
        return Refuse(f, e != ZIP_ERROR::None ? zip_error_name(e) : "cannot be written", std::strerror(err));
    }
    return 0;
} catch (const std::bad_alloc&) { return Refuse(f, "out of memory", "no memory to write the archive again"); }
