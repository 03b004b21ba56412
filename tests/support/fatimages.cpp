#include "tests/support/fatimages.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/hash/crc32.h"

namespace fatimg {

namespace {

// The tools' environment, set once: fixed dates, no mtools geometry checks
// (our images have no floppy geometry).
void Env() {
    static bool done = false;
    if (done) return;
    setenv("SOURCE_DATE_EPOCH", "946684800", 1);
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    setenv("MTOOLSRC", "/dev/null", 1);
    done = true;
}

// "::/A/B" gives "::/A", while "::/A" has its slash at 2 and gives "", which ends the recursion in
// Mmd at the root.
std::string Dirname(const std::string& dosPath) {
    size_t cut = dosPath.rfind('/');
    return cut == std::string::npos || cut < 3 ? "" : dosPath.substr(0, cut);
}

}  // namespace

// A quote cannot be escaped inside single quotes, so it closes them, adds \' and opens them again:
// it's becomes 'it'\''s'.
std::string Q(const std::string& word) {
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

int Sh(const std::string& cmd, std::string* out) {
    Env();
    // The parentheses make the redirections cover a whole && chain. With no input to read, a tool
    // that asks a question cannot hang.
    std::string line = "(" + cmd + ") </dev/null 2>/dev/null";
    FILE* f = popen(line.c_str(), "r");
    if (!f) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    int st = pclose(f);
    if (out) *out = text;
    // Also -1 when a signal ended the shell. By then out has been set, whatever the status.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string Vol::Where() const { return offset ? image + "@@" + std::to_string(offset) : image; }

bool MakeVolume(const std::string& path, int fatBits, unsigned kib, const std::string& label,
                const std::string& extra) {
    // The old file goes first because -C creates the image itself. extra is not quoted, so it may
    // hold several options.
    std::string cmd = "rm -f " + Q(path) + " && mkfs.fat -C --invariant -F " + std::to_string(fatBits) + " " + extra;
    if (!label.empty()) cmd += " -n " + Q(label);
    cmd += " " + Q(path) + " " + std::to_string(kib);
    return Sh(cmd) == 0;
}

std::vector<Part> MakeDisk(const std::string& path) {
    // Offsets and sizes must match the sfdisk script below: PRIM3's 38912 KiB are the 77824
    // sectors of x3. The logical partitions lie inside x2, which ends at 59392, where x3 starts.
    const std::vector<Part> parts = {
        {3, 59392ull * 512, 38912ull * 1024, 32, "PRIM3", 'C'},
        {5, 20480ull * 512, 8192ull * 1024, 16, "LOGIC5", 'D'},
        {6, 38912ull * 512, 8192ull * 1024, 12, "LOGIC6", 'E'},
        {1, 2048ull * 512, 8192ull * 1024, 16, "PRIM1", 'F'},
    };
    std::string cmd = "rm -f " + Q(path) + " && truncate -s 68M " + Q(path) +
                      " && printf 'label: dos\\nlabel-id: 0x1234abcd\\nunit: sectors\\n\\n"
                      "x1 : start=2048, size=16384, type=6\\n"
                      "x2 : start=18432, size=40960, type=5\\n"
                      "x3 : start=59392, size=77824, type=c, bootable\\n"
                      "x5 : start=20480, size=16384, type=e\\n"
                      "x6 : start=38912, size=16384, type=1\\n' | sfdisk --no-reread --no-tell-kernel -q " +
                      Q(path);
    if (Sh(cmd) != 0) return {};
    for (const Part& p : parts) {
        uint64_t sec = p.offset / 512;
        // Two sectors per cluster keep FAT16 in range: 16384 sectors give somewhat under 8192
        // clusters, above the minimum of 4085.
        std::string mk = "mkfs.fat --invariant -F " + std::to_string(p.fatBits) + (p.fatBits == 16 ? " -s 2" : "") +
                         " -n " + p.label + " --offset=" + std::to_string(sec) + " -h " + std::to_string(sec) + " " +
                         Q(path) + " " + std::to_string(p.bytes / 1024);
        if (Sh(mk) != 0) return {};
    }
    return parts;
}

std::vector<Part> MakeGptDisk(const std::string& path) {
    const std::vector<Part> parts = {
        {1, 2048ull * 512, 16384ull * 1024, 16, "GPTONE", 'C'},
        {4, 83968ull * 512, 16384ull * 1024, 16, "GPTFOUR", 'D'},
    };
    // A start of 0 takes the next free place, so the partitions begin at 2048, 34816, 51200 and
    // 83968. Number 2 is formatted below but not listed in parts, and number 3 is left
    // unformatted.
    std::string cmd = "rm -f " + Q(path) + " && truncate -s 64M " + Q(path) +
                      " && sgdisk -o -n 1:2048:+16M -t 1:0700 -n 2:0:+8M -t 2:8300 -n 3:0:+16M -t 3:0700"
                      " -n 4:0:+16M -t 4:0700 " +
                      Q(path) + " >/dev/null";
    cmd += " && mkfs.fat --invariant -F 16 -s 2 -n LINUXFAT --offset=34816 -h 34816 " + Q(path) + " 8192";
    for (const Part& p : parts) {
        uint64_t sec = p.offset / 512;
        cmd += " && mkfs.fat --invariant -F 16 -s 2 -n " + std::string(p.label) + " --offset=" + std::to_string(sec) +
               " -h " + std::to_string(sec) + " " + Q(path) + " " + std::to_string(p.bytes / 1024);
    }
    if (Sh(cmd) != 0) return {};
    return parts;
}

namespace {

uint32_t Crc32(const Bytes& b) { return crc32_sum(b.data(), b.size()); }
uint32_t Le32At(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
void PutLe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void ResealGpt(const std::string& path) {
    std::string size;
    Sh("stat -c %s " + Q(path), &size);
    const uint64_t last = std::stoull(size) / 512 - 1;
    // The primary header is in sector 1 and the backup in the last one: 131071 on a 64 MiB disk.
    for (uint64_t lba : {uint64_t{1}, last}) {
        Bytes h = ReadAt(path, lba * 512, 512);
        const uint64_t array = Le32At(h, 72) | static_cast<uint64_t>(Le32At(h, 76)) << 32;
        const uint64_t bytes = static_cast<uint64_t>(Le32At(h, 80)) * Le32At(h, 84);
        // Done before the header's own checksum, which covers this field. An array size of 0 or
        // above 1 MiB leaves the stored value alone.
        if (bytes && bytes <= (1u << 20)) PutLe32(h, 88, Crc32(ReadAt(path, array * 512, bytes)));
        PutLe32(h, 16, 0);
        PutLe32(h, 16, Crc32(Bytes(h.begin(), h.begin() + std::min<uint32_t>(Le32At(h, 12), 512))));
        Patch(path, lba * 512, h);
    }
}

// Makes missing parents first, from the top down. A directory that mdir can list counts as success
// and is not made again.
bool Mmd(const Vol& v, const std::string& dosPath) {
    std::string parent = Dirname(dosPath);
    if (!parent.empty() && !Mmd(v, parent)) return false;
    if (Sh("mdir -i " + Q(v.Where()) + " " + Q(dosPath + "/")) == 0) return true;
    return Sh("mmd -i " + Q(v.Where()) + " " + Q(dosPath)) == 0;
}

bool Mcopy(const Vol& v, const std::string& hostFile, const std::string& dosPath) {
    return Sh("mcopy -o -i " + Q(v.Where()) + " " + Q(hostFile) + " " + Q(dosPath)) == 0;
}

bool Put(const Vol& v, const std::string& dosPath, const Bytes& bytes) {
    std::string parent = Dirname(dosPath);
    if (!parent.empty() && !Mmd(v, parent)) return false;
    char tmpl[] = "/tmp/zwfatXXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return false;
    // A short write counts as failure, and the temporary file is removed either way.
    bool ok = bytes.empty() || write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    ok = ok && Mcopy(v, tmpl, dosPath);
    unlink(tmpl);
    return ok;
}

bool Mattrib(const Vol& v, const std::string& flags, const std::string& dosPath) {
    // flags goes in unquoted so that it can carry several attributes.
    return Sh("mattrib -i " + Q(v.Where()) + " " + flags + " " + Q(dosPath)) == 0;
}

bool Mdel(const Vol& v, const std::string& dosPath) { return Sh("mdel -i " + Q(v.Where()) + " " + Q(dosPath)) == 0; }

bool Get(const Vol& v, const std::string& dosPath, Bytes* bytes) {
    std::string out;
    // On failure the caller's bytes stay as they were.
    if (Sh("mtype -i " + Q(v.Where()) + " " + Q(dosPath), &out) != 0) return false;
    bytes->assign(out.begin(), out.end());
    return true;
}

std::string Mdir(const Vol& v, const std::string& dosPath) {
    std::string out;
    Sh("mdir -a -i " + Q(v.Where()) + " " + Q(dosPath), &out);
    return out;
}

Bytes ReadAt(const std::string& path, uint64_t offset, size_t len) {
    Bytes b(len);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ssize_t n = pread(fd, b.data(), len, static_cast<off_t>(offset));
    close(fd);
    // A read across the end of the file gives fewer bytes than asked, so callers must check the
    // size.
    b.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return b;
}

void Patch(const std::string& path, uint64_t offset, const Bytes& bytes) {
    // Neither creates nor truncates, so the bytes around the patch stay.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    (void)n;
    close(fd);
}

std::string Sha256(const std::string& path) {
    std::string out;
    Sh("sha256sum " + Q(path), &out);
    return out.substr(0, 64);
}

void Flip(const std::string& path, uint64_t offset) {
    Bytes b = ReadAt(path, offset, 1);
    // Inverts all eight bits, 0x0F to 0xF0, so a second call restores them. Past the end nothing
    // is read and the file does not grow.
    if (b.size() == 1) Patch(path, offset, Bytes{static_cast<uint8_t>(~b[0])});
}

}  // namespace fatimg
