/*
 * Offers arbitrary bytes as a disk image, scans every drive the mount reports and checks that the
 * volume list, the screen, the exit status and the image itself agree. CheckImageInput arms a read
 * hook around the whole run, and CheckImageMounted mounts, checks the volumes, scans them one at a
 * time and unmounts. The hook and its caller share the image size and a flag for reads outside it.
 * A refused image is a valid result if it has a one-line reason and was left unchanged. The rest
 * builds seed images, some deliberately damaged, with the verdicts they must give.
 */
#include "tests/support/fuzz_image.h"
#include "platform/test/fake.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/dos.h"
#include "tests/support/fat_builder.h"
#include "tests/support/pe_builder.h"
#include "tests/support/run.h"
#include "tests/support/testutil.h"

namespace zwtest {

namespace {

// ---- the image as a file ----------------------------------------------------

// The input in a memory file (a temporary file where memfd_create is
// missing), named by a path the drive can open.
class ImageFile {
  public:
    // Does not throw: a failure shows in ok(), which must be asked before the path is used. The
    // /proc path leads to the memory file through this open descriptor, so the object has to
    // outlive the mount.
    ImageFile(const uint8_t* data, size_t size) {
        fd_ = static_cast<int>(memfd_create("zw-image", MFD_CLOEXEC));
        if (fd_ >= 0) {
            path_ = "/proc/self/fd/" + std::to_string(fd_);
        } else {
            // An empty TMPDIR counts as unset.
            const char* tmp = std::getenv("TMPDIR");
            std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zw-image-XXXXXX";
            // mkostemp writes the final name into its argument, so it needs a writable copy that
            // ends in a zero byte.
            std::vector<char> name(pattern.begin(), pattern.end());
            name.push_back(0);
            fd_ = mkostemp(name.data(), O_CLOEXEC);
            // Setting temp_ here is what tells the destructor that there is a file to remove; a
            // memory file goes away with its last descriptor.
            if (fd_ >= 0) temp_ = path_ = name.data();
        }
        // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped. A
        // result of 0 counts as failure, or the loop could spin without progress.
        for (size_t at = 0; fd_ >= 0 && at < size;) {
            ssize_t n = pwrite(fd_, data + at, size - at, static_cast<off_t>(at));
            if (n <= 0) {
                ok_ = false;
                break;
            }
            at += static_cast<size_t>(n);
        }
        ok_ = ok_ && fd_ >= 0;
    }
    ~ImageFile() {
        if (fd_ >= 0) close(fd_);
        if (!temp_.empty()) unlink(temp_.c_str());
    }
    // A copy would close the same descriptor twice and remove the file while the other object
    // still used it.
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }
    // Whether the file still holds exactly these bytes (one more is read,
    // so that a file grown is seen).
    bool Holds(const uint8_t* data, size_t size) const {
        struct stat st;
        if (fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) != size) return false;
        std::vector<uint8_t> now(size + 1);
        size_t got = 0;
        while (got < now.size()) {
            ssize_t n = pread(fd_, now.data() + got, now.size() - got, static_cast<off_t>(got));
            if (n < 0) return false;
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        // The comparison is skipped for an empty image, whose data pointer may be null.
        return got == size && (size == 0 || std::memcmp(now.data(), data, size) == 0);
    }

  private:
    int fd_ = -1;
    bool ok_ = true;
    std::string path_, temp_;
};

// ---- what the screen says -----------------------------------------------------

bool Fail(std::string* why, const std::string& rule, const std::string& screen = "") {
    if (why) *why = screen.empty() ? rule : rule + "\n--- screen ---\n" + screen;
    return false;
}

// Keeps empty lines, including the one behind a final newline: "a\n" gives "a" and "". The loop
// ends because the last step puts the position past the end of the text.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// A string shorter than lead compares unequal, so no length check is needed.
bool StartsWith(const std::string& s, const std::string& lead) { return s.compare(0, lead.size(), lead) == 0; }

// The number before a report line's words ("12 files scanned."), or -1.
long ReportNumber(const std::vector<std::string>& lines, const std::string& words) {
    // The words must begin with the blank that follows the number. In "12 files scanned." the
    // first blank is at 2, the rest matches " files scanned." and both characters before it are
    // digits. The first line that fits wins.
    for (const std::string& l : lines) {
        size_t sp = l.find(' ');
        if (sp == std::string::npos || sp == 0 || l.substr(sp) != words) continue;
        if (l.find_first_not_of("0123456789") != sp) continue;
        return std::strtol(l.c_str(), nullptr, 10);
    }
    return -1;
}

// What a scan-only run must never say: each is what a change says.
const char* const kChanges[] = {"  Removed",          "  Deleted",
                                "  Unable to delete", "  Repair failed",
                                "  Unable to rename", "Unable to open file..",
                                "  Renamed to ",      "  Already quarantined",
                                "files were cleaned"};

// Drives that cannot be read follow rules of their own and leave the loop early, since their
// offset and size are not to be relied on. The remaining checks are for readable volumes.
bool CheckVolumes(const std::vector<IMAGE_VOLUME>& vols, size_t size, std::string* why) {
    // One below C, so that the first volume passes with C or a later letter. Letters must rise but
    // may leave gaps.
    char last = 'B';
    for (const IMAGE_VOLUME& v : vols) {
        std::string at = std::string("volume ") + v.letter + ": ";
        if (v.letter <= last || v.letter > 'Z') return Fail(why, at + "letters not C: onwards in order");
        last = v.letter;
        if (!v.problem.empty()) {
            // A drive that cannot be read: its letter kept, its reason one line.
            if (!v.type || std::strcmp(v.type, "-") != 0 || v.label[0])
                return Fail(why, at + "cannot be read, yet has a type or a label");
            if (v.problem.find('\n') != std::string::npos) return Fail(why, at + "a reason of more than one line");
            if (v.partition <= 0) return Fail(why, at + "a bare volume that cannot be read is mounted");
            continue;
        }
        if (!v.type || (std::strcmp(v.type, "FAT12") != 0 && std::strcmp(v.type, "FAT16") != 0 &&
                        std::strcmp(v.type, "FAT32") != 0))
            return Fail(why, at + "type is not FAT12, FAT16 or FAT32");
        // The offset is tested first, so the subtraction cannot wrap. Adding offset and length
        // instead could overflow and let a huge length through.
        if (v.offset > size || v.bytes > size - v.offset)
            return Fail(why, at + "offset " + std::to_string(v.offset) + " + " + std::to_string(v.bytes) +
                                 " bytes runs past the image's " + std::to_string(size));
        if (v.bytes == 0 || v.offset % 512) return Fail(why, at + "empty, or not on a sector boundary");
        // Partition 0 stands for a volume without a partition table. It must start at offset 0 and
        // be the only one.
        if (v.partition < 0 || (v.partition == 0 && (v.offset != 0 || vols.size() != 1)))
            return Fail(why, at + "a bare volume that is not the whole image alone");
        // Bounded by the size of the field, so a label without its zero byte is reported rather
        // than read past.
        size_t len = strnlen(v.label, sizeof v.label);
        if (len == sizeof v.label) return Fail(why, at + "label not terminated");
        if (len && v.label[len - 1] == ' ') return Fail(why, at + "label keeps its trailing blanks");
    }
    return true;
}

// One volume's run: status, verdicts and report agree, nothing changed.
bool CheckRun(char letter, const MainResult& r, ImageScan* seen, std::string* why) {
    // Goes through the screen in order and remembers the last file named as being scanned, so that
    // each verdict can be tied to its path. The result is added to seen, which the caller has to
    // clear before the first drive.
    const std::string& screen = r.screen;
    if (r.status < 0 || r.status > 2) return Fail(why, "exit status " + std::to_string(r.status), screen);
    for (const char* c : kChanges)
        if (screen.find(c) != std::string::npos)
            return Fail(why, std::string("scan-only run says \"") + c + "\"", screen);
    std::vector<std::string> lines = Lines(screen);
    const std::string lead = "Found strain of ", scanning = "Scanning : ", root = std::string(1, letter) + ":\\";
    std::string file;
    long found = 0;
    for (const std::string& l : lines) {
        if (StartsWith(l, scanning)) file = l.substr(scanning.size());
        if (!StartsWith(l, lead)) continue;
        ++found;
        size_t end = l.find(" !", lead.size());
        if (end == std::string::npos) return Fail(why, "a verdict line without \" !\": " + l, screen);
        // Also catches a verdict that comes before any file was named, as the path is then still
        // empty.
        if (!StartsWith(file, root)) return Fail(why, "a verdict for \"" + file + "\", not on " + root, screen);
        // Gives strings such as "C:\HOST.EXE: W95.MTX", the form in which the seeds list what they
        // expect.
        seen->verdicts.push_back(file + ": " + l.substr(lead.size(), end - lead.size()));
    }
    long reported = ReportNumber(lines, " files were found infected.");
    long scanned = ReportNumber(lines, " files scanned.");
    // A missing report line reads as -1, which equals no count of verdicts and is below every one,
    // so this check and the next fail without a case of their own.
    if (reported != found)
        return Fail(why, std::to_string(found) + " verdict lines, but the report says " + std::to_string(reported),
                    screen);
    if (scanned < found) return Fail(why, "fewer files scanned than found infected", screen);
    // Demands status 1 exactly when something was found. With no verdict, 0 and 2 both pass.
    if ((r.status == 1) != (found > 0))
        return Fail(why, "exit status " + std::to_string(r.status) + " with " + std::to_string(found) + " found",
                    screen);
    seen->scanned += scanned;
    seen->screen += screen;
    return true;
}

// Every read the drive makes of the image, held against the image's size.
uint64_t g_imageSize = 0;
bool g_readOutside = false;
std::string g_outside;
// Notes the range and lets the read go on; CheckImageInput turns it into a failure afterwards. The
// description of the first such read is kept. Subtracting from the size avoids an overflow in
// offset + length, and a read of no bytes right at the end is accepted.
void NoteRead(uint64_t offset, uint64_t length) {
    if (offset <= g_imageSize && length <= g_imageSize - offset) return;
    if (!g_readOutside)
        g_outside = "a read of " + std::to_string(length) + " bytes at " + std::to_string(offset) + " in an image of " +
                    std::to_string(g_imageSize);
    g_readOutside = true;
}

bool CheckImageMounted(const uint8_t* data, size_t size, std::string* why, ImageScan* seen) {
    ImageScan local;
    ImageScan& s = seen ? *seen : local;
    // Cleared first because the runs below add to it: without this, verdicts of an earlier input
    // would be carried over.
    s = ImageScan();
    ImageFile file(data, size);
    if (!file.ok()) return Fail(why, "cannot write the image to a memory file");

    std::string reason;
    if (image_mount(file.path().c_str(), false, &reason) != 0) {
        s.refusal = reason;
        if (reason.empty() || reason.find('\n') != std::string::npos)
            return Fail(why, "a refusal needs a one-line reason, not \"" + reason + "\"");
        // Refusing an image does not excuse writing to it.
        if (!file.Holds(data, size)) return Fail(why, "a refused image was changed");
        return true;
    }
    s.mounted = true;
    s.volumes = image_volumes();
    bool ok = CheckVolumes(s.volumes, size, why);
    // True for an empty list as well, so an image that mounts without any volume fails here too.
    if (ok && std::all_of(s.volumes.begin(), s.volumes.end(), [](const IMAGE_VOLUME& v) { return !v.problem.empty(); }))
        ok = Fail(why, "mounted with no drive that can be read");
    // One run per drive, so that the exit status and the report can be checked against that drive
    // alone. The first failure ends the loop.
    for (size_t i = 0; ok && i < s.volumes.size(); ++i) {
        char letter = s.volumes[i].letter;
        MainResult r = RunMain({std::string(1, letter) + ":\\"});
        ok = CheckRun(letter, r, &s, why);
        // A drive that keeps its letter but cannot be read must end with status 2 and name itself
        // in the message, for example "Error opening D:\".
        if (ok && !s.volumes[i].problem.empty() &&
            (r.status != 2 || r.screen.find(std::string("Error opening ") + letter + ":\\") == std::string::npos))
            ok = Fail(why, std::string("drive ") + letter + ": cannot be read, yet its scan did not fail to open it",
                      r.screen);
    }
    // Reached after failures too, because the checks above store their result instead of
    // returning. It comes before the final comparison, so that a write made while unmounting would
    // be noticed.
    image_unmount();
    if (ok && !file.Holds(data, size)) return Fail(why, "a scan without repair changed the image", s.screen);
    return ok;
}

}  // namespace

// The size and the flag are set before the hook is armed, and the hook stays on through the mount
// and the unmount as well as the scans. A read outside the image is reported when no other rule
// was broken, so an earlier reason in *why is kept.
bool CheckImageInput(const uint8_t* data, size_t size, std::string* why, ImageScan* seen) {
    g_imageSize = size;
    g_readOutside = false;
    fat_set_read_hook(NoteRead);
    bool ok = CheckImageMounted(data, size, why, seen);
    fat_set_read_hook(nullptr);
    if (ok && g_readOutside) return Fail(why, g_outside);
    return ok;
}

// ---- the seeds ------------------------------------------------------------------

namespace {

Decryptor At(uint32_t start) {
    Decryptor d;
    d.start = start;
    return d;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The tree every full seed holds, with the verdicts its scan must give.
std::vector<FatNode> SeedTree() {
    // Mixes infected files with clean ones of the same kinds, so that a missed file and a false
    // alarm both show. The list of expected verdicts in ImageSeeds has to be changed along with
    // this tree.
    PeImage prog = CleanProgram();
    Bytes clean = BuildPe(prog);
    Bytes backdoor = clean, dropper = clean;
    PlantSignature(backdoor, prog, 0, 40);
    PlantSignature(dropper, prog, 1, 0);
    PeImage lib = CleanProgram(0x1000, 0x400);
    lib.Characteristics |= 0x2000;
    Bytes library = BuildPe(lib), patched = library;
    PlantTag(patched, 600);
    // An infected program that was deleted: its entry is still there, marked
    // free, and must be neither scanned nor counted.
    FatNode gone = FatFile("OLDGAME.EXE", InfectedHost(At(0)));
    gone.deleted = true;
    return {
        FatFile("CLEAN.EXE", clean),
        Named(FatDir("DOWNLO~1", {FatFile("SETUP.EXE", dropper)}), "Downloads"),
        gone,
        Named(FatDir("PROGRA~1", {FatDir("NETTOO~1", {FatFile("NETCHECK.EXE", backdoor)}),
                                  Named(FatFile("SOLITA~1.EXE", InfectedHost(At(300), 0x2000)), "solitaire.exe")}),
              "Program Files"),
        FatFile("README.TXT", Text("Windows 98 test disk\r\n")),
        FatDir("WINDOWS",
               {FatFile("HIDDEN.DLL", backdoor, kFatHidden | kFatArchive), FatFile("NOTEPAD.EXE", InfectedHost(At(0))),
                FatDir("SYSTEM", {FatFile("KERNEL32.DLL", library), FatFile("WSOCK32.DLL", patched)})}),
    };
}

// The sizes that give each type with the fewest sectors, with room for the tree.
constexpr uint32_t kFat12Sectors = 512;
// The FAT type follows from the number of clusters, and FAT16 begins at 4085. With 4224 sectors
// that leaves one sector per cluster and at most 139 sectors for everything in front of the data.
constexpr uint32_t kFat16Sectors = 4224;

}  // namespace

std::vector<ImageSeed> ImageSeeds() {
    // In the order in which the tree holds the files. Paths use the short names, even where an
    // entry also has a long one.
    const std::vector<std::string> full = {
        "C:\\DOWNLO~1\\SETUP.EXE: W95.MTX.dropper", "C:\\PROGRA~1\\NETTOO~1\\NETCHECK.EXE: W95.MTX.backdoor",
        "C:\\PROGRA~1\\SOLITA~1.EXE: W95.MTX",      "C:\\WINDOWS\\HIDDEN.DLL: W95.MTX.backdoor",
        "C:\\WINDOWS\\NOTEPAD.EXE: W95.MTX",        "C:\\WINDOWS\\SYSTEM\\WSOCK32.DLL: W95.MTX.patch",
    };
    std::vector<ImageSeed> seeds;
    for (FatType type : {FAT12, FAT16}) {
        FatVolume v;
        v.type = type;
        v.sectors = type == FAT12 ? kFat12Sectors : kFat16Sectors;
        v.label = "WIN98";
        v.root = SeedTree();
        std::string t = type == FAT12 ? "fat12" : "fat16";
        Bytes bare = BuildFat(v);
        seeds.push_back({t + "_bare", bare, full, true});
        // 0x01 and 0x06 are the partition types for FAT12 and FAT16. The wrapped volume is the
        // same as the bare one and also gets C:, so the same verdicts are expected.
        seeds.push_back({t + "_mbr", WrapInMbr(bare, type == FAT12 ? 0x01 : 0x06), full, true});
        seeds.push_back({t + "_gpt", WrapInGpt(bare), full, true});
    }
    // One host alone, its decryptor at the last place the repair reaches, on
    // the least volume: the quickest seed to mutate.
    FatVolume one;
    one.type = FAT12;
    one.sectors = 128;
    // 16 entries of 32 bytes fill one sector, which leaves more of the 128 for the file.
    one.rootEntries = 16;
    one.root = {FatFile("HOST.EXE", InfectedHost(At(947), 0x2800))};
    seeds.push_back({"fat12_one_host", BuildFat(one), {"C:\\HOST.EXE: W95.MTX"}});
    // Damage a disk from the field may carry, which the scan must get
    // through once: each file reported once, however many ways lead to it.
    seeds.push_back({"fat16_cross_linked", CrossLinked(InfectedHost(At(0))), {"C:\\HOST.EXE: W95.MTX"}});
    // Two names lead into the same directory on each of 30 levels, so more than a billion paths
    // reach the one file. A scan that followed them all would not finish in useful time; the
    // expected verdict is for the path made of A alone.
    seeds.push_back(
        {"fat12_shared_dirs", SharedDirectories(30, InfectedHost(At(0))), {"C:" + Repeat("\\A", 30) + "\\V: W95.MTX"}});
    return seeds;
}

namespace {

// Where the parts of a bare FAT12/16 volume the builder made lie.
struct Geometry {
    // The members are initialised in the order declared here and the later ones are computed from
    // the earlier, so the order must stay. The sums assume sectors of 512 bytes and two copies of
    // the FAT.
    size_t fat, fatBytes, root, rootBytes, data, cs;
    explicit Geometry(const Bytes& img)
        : fat(Get16(img, 14) * 512u),
          fatBytes(Get16(img, 22) * 512u),
          root(fat + 2 * fatBytes),
          rootBytes(Get16(img, 17) * 32u),
          data(root + rootBytes),
          cs(img.at(13) * 512u) {}
    static uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }
    // Data clusters are numbered from 2, so cluster 2 lies at the start of the data area. A
    // smaller number would wrap.
    size_t Cluster(uint32_t c) const { return data + (c - 2) * cs; }
};

// The 8.3 entry of an 11-byte name among len bytes of entries at dir.
size_t EntryIn(const Bytes& img, size_t dir, size_t len, const char* name11) {
    // The name is given as stored on disk, padded with blanks and without the dot. Long-name
    // entries are passed over, since their bytes are text that could match by chance. A missing
    // entry throws, so a seed is not built with the wrong bytes altered.
    for (size_t at = dir; at + 32 <= dir + len; at += 32)
        if (std::memcmp(&img.at(at), name11, 11) == 0 && img[at + 11] != kFatLongName) return at;
    throw std::runtime_error(std::string("fuzz seed: no entry ") + name11);
}

}  // namespace

Bytes SharedDirectories(int levels, const Bytes& bottom) {
    std::vector<FatNode> kids = {FatFile("V", bottom)};
    // "B" stands as an empty directory entry at first, then takes the
    // first cluster of the "A" beside it.
    for (int k = 0; k < levels; ++k) kids = {FatDir("A", std::move(kids)), FatFile("B", {}, kFatDirectory)};
    FatVolume v;
    v.type = FAT12;
    v.sectors = 512;
    v.rootEntries = 16;
    v.root = std::move(kids);
    Bytes img = BuildFat(v);
    Geometry g(img);
    size_t dir = g.root, len = g.rootBytes;
    for (int k = 0; k < levels; ++k) {
        // Copies the first cluster number, at 26 in an entry, from A to B and then goes down into
        // A. With two levels the file V can be reached in four ways. Below the root a single
        // cluster is searched, which has room for these few entries.
        size_t a = EntryIn(img, dir, len, "A          "), b = EntryIn(img, dir, len, "B          ");
        uint16_t c = Geometry::Get16(img, a + 26);
        Put16(img, b + 26, c);
        dir = g.Cluster(c);
        len = g.cs;
    }
    return img;
}

Bytes CrossLinked(const Bytes& host) {
    FatVolume v;
    v.type = FAT16;
    v.sectors = 4224;
    v.root = {FatFile("HOST.EXE", host), FatFile("OTHER.BIN", Bytes(3000, 0x0B))};
    Bytes img = BuildFat(v);
    Geometry g(img);
    size_t h = EntryIn(img, g.root, g.rootBytes, "HOST    EXE"), o = EntryIn(img, g.root, g.rootBytes, "OTHER   BIN");
    uint16_t hostFirst = Geometry::Get16(img, h + 26), otherFirst = Geometry::Get16(img, o + 26);
    // OTHER.BIN's last cluster, in both FATs.
    uint32_t last = otherFirst + static_cast<uint32_t>((3000 + g.cs - 1) / g.cs) - 1;
    // The end mark of OTHER.BIN gives way to the second cluster of HOST.EXE, so both chains share
    // the rest of the host. Both copies of the FAT are changed alike, or they would contradict
    // each other.
    for (size_t copy = 0; copy < 2; ++copy)
        Put16(img, g.fat + copy * g.fatBytes + 2 * last, static_cast<uint16_t>(hostFirst + 1));
    return img;
}

namespace {

// Writes the tree into a host directory, using the long name where there is one, so PROGRA~1
// becomes "Program Files". Deleted entries are left out, as a host directory has nothing that
// corresponds to them.
void WriteHostNodes(const std::string& dir, const std::vector<FatNode>& kids) {
    MakeDirs(dir);
    for (const FatNode& k : kids) {
        if (k.deleted) continue;
        std::string path = dir + "/" + (k.longName.empty() ? k.name : k.longName);
        if (k.directory) {
            WriteHostNodes(path, k.children);
        } else {
            WriteFile(path, k.bytes);
            // The read-only bit is masked out here and expressed through the file mode instead.
            // That comes last, after the contents and the other attributes are in place.
            if (k.attr & (kFatHidden | kFatSystem)) SetDosAttrib(path, k.attr & ~kFatReadOnly);
            if (k.attr & kFatReadOnly) chmod(path.c_str(), 0444);
        }
    }
}

}  // namespace

// Uses the same tree as the images, so a scan of the directory and a scan of an image meet the
// same files.
void WriteImageSeedTree(const std::string& dir) { WriteHostNodes(dir, SeedTree()); }

}  // namespace zwtest
