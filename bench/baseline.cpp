// The least work a scan of a tree needs, for comparison with zapworm: walk
// the tree; read 64 bytes of every file, and 4 at lfa_new; for a PE file
// open it again (as the scan must, after the probe) and read its headers,
// the 2,500-byte entry window and the tail it needs, with the same tests.
// No 8.3 names, no progress line, no attributes.
//
//   bench-baseline DIR     prints the counts of files, PE files and finds

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A match needs all 20 bytes of this array, or of the next one, inside the entry window.
const uint8_t kBackdoor[20] = {0xC0, 0x75, 0x18, 0xE8, 0x4E, 0x06, 0x00, 0x00, 0xE8, 0xAA,
                               0x04, 0x00, 0x00, 0xE8, 0x05, 0x06, 0x00, 0x00, 0xE2, 0xF4};
const uint8_t kDropper[20] = {0x4E, 0xEB, 0xE3, 0x33, 0xED, 0x68, 0x04, 0x01, 0x00, 0x00,
                              0xBF, 0x10, 0x31, 0x40, 0x00, 0x57, 0xFF, 0x15, 0x80, 0x18};
const char kTag[] = "by [MATRiX] ";

long files, pe, found;

// Copied with memcpy because a header field may stand at any alignment; the value comes out in the
// host's byte order.
uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

bool Has(const uint8_t* buf, long len, const uint8_t* pat, long plen) {
    for (long i = 0; i + plen <= len; ++i)
        if (buf[i] == pat[0] && std::memcmp(buf + i, pat, static_cast<size_t>(plen)) == 0) return true;
    return false;
}

void ScanPe(int dir, const char* name, bool wsock) {
    int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat st;
    fstat(fd, &st);
    // Static, so only one call at a time may use them, and bytes past a short read can be left
    // from an earlier file: the tests go by got and n.
    static uint8_t head[4096], win[2500], tail[1024];
    long got = pread(fd, head, sizeof head, 0);
    // Here the tag alone decides: a file on a library path gets no entry or host test, and one
    // under 1024 bytes is not counted.
    if (wsock) {
        if (st.st_size >= 1024 && pread(fd, tail, 1024, st.st_size - 1024) == 1024 &&
            Has(tail, 1024, reinterpret_cast<const uint8_t*>(kTag), 12))
            ++found;
        close(fd);
        return;
    }
    uint32_t lfa = Get32(head + 60);
    // The 248 bytes are the signature (4), the file header (20) and a 32-bit optional header
    // (224): with lfa 128, at least 376 bytes must have been read.
    if (got < 64 || lfa + 248 > static_cast<uint32_t>(got)) {
        close(fd);
        return;
    }
    uint16_t count;
    std::memcpy(&count, head + lfa + 6, 2);
    uint32_t entry = Get32(head + lfa + 24 + 16), offset = entry;
    const uint8_t* last = nullptr;
    for (uint32_t i = 0; i < count && lfa + 248 + 40 * (i + 1) <= static_cast<uint32_t>(got); ++i) {
        const uint8_t* h = head + lfa + 248 + 40 * i;
        uint32_t va = Get32(h + 12), raw = Get32(h + 16), ptr = Get32(h + 20);
        // Turns the entry's memory address into a file offset: entry 0x1200 in a section with va
        // 0x1000, raw 0x400 and ptr 0x600 gives 0x800. Once offset has moved, later sections are
        // not tried; if none fits, entry itself serves as the offset.
        if (offset == entry && entry >= va && entry <= va + raw) offset = entry - va + ptr;
        last = h;
    }
    long n = pread(fd, win, sizeof win, offset);
    if (n > 0 && (Has(win, n, kBackdoor, 20) || Has(win, n, kDropper, 20))) {
        ++found;
    } else if (last && (Get32(last + 36) & 0x80000000u) && st.st_size >= 9800 &&
               pread(fd, tail, 1024, st.st_size - 9800) == 1024) {
        // At p = 985 the farthest byte looked at is 1023, the window's last.
        for (int p = 0; p <= 985; ++p)
            if (tail[p] == 0x9C && tail[p + 20] == 0xAD && tail[p + 38] == 0xED && tail[p + 36] == 0xAB) {
                ++found;
                break;
            }
    }
    close(fd);
}

// Once fdopendir succeeds the descriptor belongs to d and closedir closes it, so the caller must
// not. A folder name that matches marks everything below it through wsockDir.
void Walk(int dir, bool wsockDir) {
    DIR* d = fdopendir(dir);
    if (!d) return;
    while (dirent* e = readdir(d)) {
        // Without this skip of "." and ".." the walk would enter the same folder again and climb
        // out of the tree.
        if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
        std::string up = e->d_name;
        for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        bool wsock = wsockDir || up.find("WSOCK32") != std::string::npos;
        if (e->d_type == DT_DIR) {
            int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (sub >= 0) Walk(sub, wsock);
            continue;
        }
        if (e->d_type != DT_REG) continue;
        ++files;
        int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW);
        if (fd < 0) continue;
        uint8_t mz[64], sig[4];
        // The header offset is taken as signed: from 0x80000000 up it is negative, pread fails,
        // and the file is not counted as PE.
        bool isPe = pread(fd, mz, 64, 0) == 64 && mz[0] == 'M' && mz[1] == 'Z' &&
                    pread(fd, sig, 4, static_cast<int32_t>(Get32(mz + 60))) == 4 && std::memcmp(sig, "PE\0\0", 4) == 0;
        close(fd);
        if (!isPe) continue;
        ++pe;
        ScanPe(dirfd(d), e->d_name, wsock);
    }
    closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench-baseline DIR\n");
        return 2;
    }
    int top = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (top < 0) {
        std::perror(argv[1]);
        return 2;
    }
    Walk(top, false);
    std::printf("files=%ld pe=%ld found=%ld\n", files, pe, found);
    return 0;
}
