// A repair on a disk previewed, kept and undone: the real binary with
// --dry-run, --undo FILE and --restore FILE -i DISK over a FAT16 volume, a
// partitioned disk with a FAT32 drive and a qcow2 container. A dry run
// must say and hash what the repair does, and write nothing; a restore must
// give back the disk byte for byte, after a whole repair or a killed one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/hash/crc32.h"
#include "tests/support/couser.h"
#include "tests/support/fatimages.h"
#include "tests/support/pe_builder.h"
#include "tests/support/testutil.h"

using fatimg::Q;
using fatimg::Sh;
using fatimg::Sha256;
using zwtest::Binary;
using zwtest::Bytes;
using zwtest::Has;
using zwtest::TempDir;

namespace {

// The forms a repair meets: a host it repairs, one it can only rename, a
// component it deletes, the library it patches, a clean program.
void FillWindows(const fatimg::Vol& v) {
    zwtest::Forms f;
    zwtest::Decryptor bad;
    bad.start = 100;
    bad.ops[0] = 0x35;
    bad.ops[1] = 0x90;
    bad.ops[2] = 0x05;
    EXPECT_TRUE(fatimg::Put(v, "::/WINDOWS/CALC.EXE", f.host));
    EXPECT_TRUE(fatimg::Put(v, "::/WINDOWS/Odd Long Name.exe", zwtest::InfectedHost(bad)));
    EXPECT_TRUE(fatimg::Put(v, "::/WINDOWS/NOTEPAD.EXE", f.clean));
    EXPECT_TRUE(fatimg::Put(v, "::/WINDOWS/SYSTEM/WSOCK32.DLL", f.lib));
    EXPECT_TRUE(fatimg::Put(v, "::/Program Files/Net Check.exe", f.back));
}

bool VmUsable() {
    static const bool yes =
        Sh("command -v qemu-img && command -v qemu-storage-daemon") == 0 && access("/dev/fuse", R_OK | W_OK) == 0;
    return yes;
}

enum Kind { kFat16, kFat32Disk, kQcow2 };
struct Target {
    const char* what;
    Kind kind;
};
const Target kTargets[] = {{"FAT16 volume", kFat16}, {"MBR disk with FAT32", kFat32Disk}, {"qcow2", kQcow2}};

// The disk of the kind, made in dir (its own folder, so that a trace can
// tell every open of it); its path, "" when it cannot be made.
std::string MakeTarget(const std::string& dir, Kind kind) {
    Sh("mkdir -p " + Q(dir));
    std::string raw = dir + "/disk.img";
    if (kind == kFat32Disk) {
        std::vector<fatimg::Part> parts = fatimg::MakeDisk(raw);
        if (parts.empty()) return "";
        for (const fatimg::Part& p : parts)
            if (p.fatBits == 32) FillWindows(fatimg::Vol{raw, p.offset});
        return raw;
    }
    if (!fatimg::MakeVolume(raw, 16, 16384, "WIN98")) return "";
    FillWindows(fatimg::Vol{raw, 0});
    if (kind == kFat16) return raw;
    std::string qcow = dir + "/disk.qcow2";
    if (Sh("qemu-img convert -f raw -O qcow2 " + Q(raw) + " " + Q(qcow)) != 0) return "";
    unlink(raw.c_str());
    return qcow;
}

// A copy of the disk beside it, under another name.
std::string CopyOf(const std::string& disk, const std::string& to) {
    Sh("cp " + Q(disk) + " " + Q(to));
    return to;
}

// The program (the test build when test) with the words, TMPDIR in t for
// a container's mount point, and env words before it.
zwtest::RunResult Zw(const TempDir& t, const std::vector<std::string>& words, const std::vector<std::string>& env = {},
                     bool test = false) {
    std::vector<std::string> argv{"/usr/bin/env", "TMPDIR=" + t.path};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(test ? zwtest::TestBinary() : Binary());
    argv.insert(argv.end(), words.begin(), words.end());
    return zwtest::Run(argv);
}

// The file records of a report: what became of each file, by its path.
std::map<std::string, std::string> Outcomes(const std::string& reportPath) {
    std::map<std::string, std::string> out;
    Bytes b;
    zwtest::ReadFile(reportPath, &b);
    std::string text(b.begin(), b.end());
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (line.empty()) continue;
        nlohmann::json r = nlohmann::json::parse(line);
        if (r["type"] != "file") continue;
        out[r["path"].get<std::string>()] = r["action"].dump() + " " + r["steps"].dump() + " " + r["new_path"].dump() +
                                            " " + r["size_after"].dump() + " " + r["sha256_after"].dump();
    }
    return out;
}

// The screen with a dry run's words put as a repair's.
std::string AsRepair(std::string s) {
    const std::pair<const char*, const char*> words[] = {
        {"  Would be removed", "  Removed"},        {"  Would be renamed to", "  Renamed to"},
        {"  Would be deleted", "  Deleted"},        {"  Would be unable to", "  Unable to"},
        {"  Repair would fail", "  Repair failed"},
    };
    for (auto& [from, to] : words)
        for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, std::strlen(from), to);
    return s;
}

// The lines of a screen that say what became of a file.
std::string OutcomeLines(const std::string& screen) {
    std::string out;
    for (size_t at = 0; at < screen.size();) {
        size_t nl = screen.find('\n', at);
        std::string line = screen.substr(at, nl - at);
        at = nl == std::string::npos ? screen.size() : nl + 1;
        if (line.rfind("  ", 0) == 0 || line.rfind("Scanning", 0) == 0 || line.rfind("Found", 0) == 0)
            out += line + "\n";
    }
    return out;
}

// Each open of a file below dir for writing that the trace shows.
std::string WriteOpens(const std::string& trace, const std::string& dir) {
    Bytes b;
    zwtest::ReadFile(trace, &b);
    std::string text(b.begin(), b.end()), out;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (Has(line, "\"" + dir + "/") && (Has(line, "O_RDWR") || Has(line, "O_WRONLY"))) out += line + "\n";
    }
    return out;
}

// Where each record of an undo file starts, up to the zeros after the last.
std::vector<size_t> Records(const Bytes& u) {
    std::vector<size_t> at;
    for (size_t p = 64; p + 16 <= u.size() && zwtest::Get32(u, p) != 0; p += 16 + zwtest::Get32(u, p + 4) + 4)
        at.push_back(p);
    return at;
}

// The record at p given a checksum that fits what it holds now.
void Reseal(Bytes* u, size_t p) {
    const size_t n = zwtest::Get32(*u, p + 4);
    const uint32_t crc = crc32_sum(&(*u)[p], 16 + n);
    for (int i = 0; i < 4; ++i) (*u)[p + 16 + n + i] = static_cast<uint8_t>(crc >> (8 * i));
}

void Put32(Bytes* u, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*u)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(DiskDryRun, SaysAndHashesWhatTheRepairDoesAndWritesNothing) {
    const bool traced = Sh("strace -qq -o /dev/null true") == 0;
    for (const Target& tg : kTargets) {
        SCOPED_TRACE(tg.what);
        if (tg.kind == kQcow2 && !VmUsable()) continue;
        TempDir t;
        std::string disk = MakeTarget(t / "disk", tg.kind);
        ASSERT_NE(disk, "");
        std::string real = CopyOf(disk, t / (tg.kind == kQcow2 ? "real.qcow2" : "real.img"));
        const std::string before = Sha256(disk);
        std::vector<std::string> words{"-i", disk, "--report", t / "dry.jsonl", "/REPAIR", "--dry-run"};
        if (traced) words.insert(words.begin(), {"strace", "-f", "-qq", "-e", "trace=openat", "-o", t / "trace"});
        // The trace wraps the program itself; env runs it.
        zwtest::RunResult dry;
        if (traced) {
            // LeakSanitizer cannot run under a tracer: the sanitizer build's leak check is off here.
            std::vector<std::string> argv{"/usr/bin/env", "TMPDIR=" + t.path, "ASAN_OPTIONS=detect_leaks=0"};
            argv.insert(argv.end(), words.begin(), words.begin() + 7);
            argv.push_back(Binary());
            argv.insert(argv.end(), words.begin() + 7, words.end());
            dry = zwtest::Run(argv);
        } else {
            dry = Zw(t, words);
        }
        auto rep = Zw(t, {"-i", real, "--report", t / "real.jsonl", "/REPAIR"});
        EXPECT_EQ(dry.status, rep.status) << dry.out << dry.err;
        EXPECT_EQ(rep.status, 1) << rep.out << rep.err;
        EXPECT_EQ(dry.err, "");
        EXPECT_TRUE(Has(dry.out, "Nothing was changed: this was a dry run.")) << dry.out;
        std::string dryLines = OutcomeLines(AsRepair(dry.out)), repLines = OutcomeLines(rep.out);
        for (size_t at; (at = dryLines.find(disk)) != std::string::npos;) dryLines.replace(at, disk.size(), real);
        EXPECT_EQ(dryLines, repLines);
        EXPECT_TRUE(Has(dry.out, "  Would be removed") && Has(dry.out, "  Would be renamed to") &&
                    Has(dry.out, "  Would be deleted"))
            << dry.out;
        auto d = Outcomes(t / "dry.jsonl"), r = Outcomes(t / "real.jsonl");
        EXPECT_EQ(d.size(), 4u);
        EXPECT_EQ(d, r);
        EXPECT_EQ(Sha256(disk), before);
        EXPECT_NE(Sha256(real), before);
        if (traced) { EXPECT_EQ(WriteOpens(t / "trace", t / "disk"), "") << "the disk's folder, opened for writing"; }
    }
    if (!traced) GTEST_SKIP() << "strace cannot run here: the opens were not traced";
}

// The refusals a repair meets are the dry run's, line for line.
TEST(DiskDryRun, MeetsTheRefusalsARepairMeets) {
    TempDir t;
    std::string disk = MakeTarget(t / "disk", kFat16);
    const std::string before = Sha256(disk);
    int fd = open(disk.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock fl {};
    fl.l_type = F_RDLCK;  // as a virtual machine locks single bytes of its disk
    fl.l_whence = SEEK_SET;
    fl.l_start = 200;
    fl.l_len = 1;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
    auto rep = Zw(t, {"-i", disk, "/REPAIR"});
    auto dry = Zw(t, {"-i", disk, "/REPAIR", "--dry-run"});
    close(fd);
    EXPECT_TRUE(Has(rep.err, "another process has it open")) << rep.err;
    EXPECT_EQ(dry.err, rep.err);
    EXPECT_EQ(dry.status, rep.status);
    EXPECT_EQ(OutcomeLines(AsRepair(dry.out)), OutcomeLines(rep.out));
    // A volume marked as not cleanly shut down.
    Bytes bs = fatimg::ReadAt(disk, 0, 64);
    uint64_t fat0 = static_cast<uint64_t>(bs[14] | bs[15] << 8) * (bs[11] | bs[12] << 8);
    Bytes e1 = fatimg::ReadAt(disk, fat0 + 2, 2);
    e1[1] = static_cast<uint8_t>(e1[1] & 0x7F);
    fatimg::Patch(disk, fat0 + 2, e1);
    const std::string dirty = Sha256(disk);
    rep = Zw(t, {"-i", disk, "/REPAIR"});
    dry = Zw(t, {"-i", disk, "/REPAIR", "--dry-run"});
    EXPECT_TRUE(Has(rep.err, "C: not changed")) << rep.err;
    EXPECT_EQ(dry.err, rep.err);
    EXPECT_EQ(dry.status, rep.status);
    EXPECT_EQ(Sha256(disk), dirty);
    EXPECT_NE(dirty, before);
    // An image root cannot open for writing either.
    std::string ro = MakeTarget(t / "ro", kFat16);
    if (Sh("chattr +i " + Q(ro)) == 0) {
        rep = Zw(t, {"-i", ro, "/REPAIR"});
        dry = Zw(t, {"-i", ro, "/REPAIR", "--dry-run"});
        Sh("chattr -i " + Q(ro));
        EXPECT_TRUE(Has(rep.err, "it cannot be opened for writing (Operation not permitted)")) << rep.err;
        EXPECT_EQ(dry.err, rep.err);
        EXPECT_EQ(OutcomeLines(AsRepair(dry.out)), OutcomeLines(rep.out));
    }
}

TEST(DiskUndo, ARepairThenItsRestoreGiveBackTheDisk) {
    for (const Target& tg : kTargets) {
        SCOPED_TRACE(tg.what);
        if (tg.kind == kQcow2 && !VmUsable()) continue;
        TempDir t;
        std::string disk = MakeTarget(t / "disk", tg.kind);
        ASSERT_NE(disk, "");
        const std::string before = Sha256(disk);
        auto rep = Zw(t, {"-i", disk, "/REPAIR", "--undo", t / "undo"});
        EXPECT_EQ(rep.status, 1) << rep.out << rep.err;
        EXPECT_EQ(rep.err, "");
        EXPECT_NE(Sha256(disk), before);
        struct stat st;
        ASSERT_EQ(stat((t / "undo").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        auto back = Zw(t, {"--restore", t / "undo", "-i", disk});
        EXPECT_EQ(back.status, 0) << back.out << back.err;
        EXPECT_EQ(back.err, "");
        EXPECT_TRUE(Has(back.out, " sectors put back, 0 already as they were\n")) << back.out;
        EXPECT_EQ(Sha256(disk), before);
        // Again: every sector is as it was already.
        auto again = Zw(t, {"--restore", t / "undo", "-i", disk});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(Has(again.out, ": 0 sectors put back, ")) << again.out;
        EXPECT_EQ(Sha256(disk), before);
    }
}

// A repair killed after any of its writes, and a restore killed after any
// of its own, each followed by a restore: the disk as it was.
TEST(DiskUndo, AKillAfterAnyWriteIsUndoneByARestore) {
    TempDir t;
    std::string fresh = MakeTarget(t / "fresh", kFat16);
    const std::string before = Sha256(fresh);
    int k = 1;
    for (; k < 200; ++k) {
        std::string disk = CopyOf(fresh, t / "run.img"), undo = t / ("undo" + std::to_string(k));
        auto r =
            Zw(t, {"-i", disk, "C:\\", "/REPAIR", "--undo", undo}, {"ZW_IMAGE_KILL_AFTER=" + std::to_string(k)}, true);
        auto back = Zw(t, {"--restore", undo, "-i", disk});
        EXPECT_EQ(back.status, 0) << "killed after write " << k << ": " << back.err;
        EXPECT_EQ(Sha256(disk), before) << "killed after write " << k;
        if (r.status != 128 + 9) {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            break;
        }
    }
    EXPECT_GT(k, 5) << "the repair made writes";
    EXPECT_LT(k, 200);
    // The last, whole repair's undo file, restored by runs killed in turn.
    const std::string undo = t / ("undo" + std::to_string(k));
    std::string disk = CopyOf(fresh, t / "run.img");
    ASSERT_EQ(Zw(t, {"-i", disk, "C:\\", "/REPAIR", "--undo", t / "whole"}).status, 1);
    const std::string repaired = CopyOf(disk, t / "repaired.img");
    int j = 1;
    for (; j < 400; ++j) {
        CopyOf(repaired, disk);
        auto cut = Zw(t, {"--restore", t / "whole", "-i", disk}, {"ZW_IMAGE_KILL_AFTER=" + std::to_string(j)}, true);
        auto back = Zw(t, {"--restore", t / "whole", "-i", disk});
        EXPECT_EQ(back.status, 0) << "restore killed after write " << j << ": " << back.err;
        EXPECT_EQ(Sha256(disk), before) << "restore killed after write " << j;
        if (cut.status != 128 + 9) break;
    }
    EXPECT_GT(j, 5);
    EXPECT_LT(j, 400);
}

// A power cut during a repair with --undo, after any write to the disk or
// the undo file: what neither had flushed is lost, all of it, the latest
// write only, or every other one. A restore then gives back every sector.
TEST(DiskUndo, ARestoreAfterAPowerCutGivesBackEverySector) {
    TempDir t;
    std::string fresh = MakeTarget(t / "fresh", kFat16);
    const std::string before = Sha256(fresh), disk = t / "run.img", undo = t / "undo";
    Bytes image;
    ASSERT_TRUE(zwtest::ReadFile(fresh, &image));
    for (const char* drop : {"all", "last", "odd"}) {
        SCOPED_TRACE(drop);
        int k = 1;
        for (; k < 400; ++k) {
            zwtest::WriteFile(disk, image);
            unlink(undo.c_str());
            auto r = Zw(t, {"-i", disk, "C:\\", "/REPAIR", "--undo", undo},
                        {"ZW_POWER_CUT_AFTER=" + std::to_string(k), std::string("ZW_POWER_CUT_DROP=") + drop}, true);
            // A cut before the undo file's header was flushed leaves no undo
            // file to read, and a disk no write has reached.
            Bytes head = fatimg::ReadAt(undo, 0, 8);
            if (head == Bytes(head.size(), 0)) {
                EXPECT_EQ(Sha256(disk), before) << "cut after write " << k << ", the undo file without its header";
                continue;
            }
            auto back = Zw(t, {"--restore", undo, "-i", disk});
            EXPECT_EQ(back.status, 0) << "cut after write " << k << ": " << back.err;
            EXPECT_EQ(Sha256(disk), before) << "cut after write " << k;
            if (r.status != 128 + 9) {
                EXPECT_EQ(r.status, 1) << r.out << r.err;
                break;
            }
            if (HasFailure()) break;
        }
        EXPECT_GT(k, 10) << "the repair made writes";
        EXPECT_LT(k, 400);
    }
}

// The undo file's end torn by a cut in its own write, in the room made
// ahead or at the end of the file: the part record is dropped, and the
// rest restores the disk.
TEST(DiskUndo, ATornLastRecordIsDropped) {
    TempDir t;
    std::string fresh = MakeTarget(t / "fresh", kFat16);
    const std::string before = Sha256(fresh);
    for (bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "at the end of the file" : "in the room made ahead");
        std::string disk = CopyOf(fresh, t / "disk.img");
        unlink((t / "undo").c_str());
        auto r = Zw(t, {"-i", disk, "C:\\", "/REPAIR", "--undo", t / "undo"}, {"ZW_IMAGE_KILL_AFTER=4"}, true);
        ASSERT_EQ(r.status, 128 + 9);
        Bytes u;
        zwtest::ReadFile(t / "undo", &u);
        // Past the last record (kind, length, offset, payload, CRC32): the
        // zeros the file was made longer by, where the next one would go.
        std::vector<size_t> recs = Records(u);
        ASSERT_FALSE(recs.empty());
        size_t end = recs.back() + 16 + zwtest::Get32(u, recs.back() + 4) + 4;
        ASSERT_LT(end + 600, u.size()) << "a killed run leaves the room made ahead";
        // The head of an old-bytes record and part of its bytes, as a torn append.
        Bytes torn = {0x55, 0x4F, 0x4C, 0x44, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 1, 2, 3};
        std::copy(torn.begin(), torn.end(), u.begin() + static_cast<long>(end));
        if (cut) u.resize(end + torn.size());
        zwtest::WriteFile(t / "undo", u);
        auto back = Zw(t, {"--restore", t / "undo", "-i", disk});
        EXPECT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(Sha256(disk), before);
    }
}

// Damage anywhere but a torn end refuses the whole restore: a record whose
// length runs past the end with whole records after it, a checksum that
// fails before the last record, a kind no version writes.
TEST(DiskUndo, ADamagedRecordBeforeTheEndRefusesTheWholeRestore) {
    TempDir t;
    std::string disk = MakeTarget(t / "disk", kFat16);
    ASSERT_EQ(Zw(t, {"-i", disk, "/REPAIR", "--undo", t / "undo"}).status, 1);
    const std::string repaired = Sha256(disk);
    Bytes u;
    zwtest::ReadFile(t / "undo", &u);
    const std::vector<size_t> recs = Records(u);
    ASSERT_GE(recs.size(), 4u);
    Bytes longer = u, badCrc = u, unknown = u, unaligned = u;
    Put32(&longer, recs[1] + 4, 0x7fffffff);
    badCrc[recs[1] + 16] ^= 1;
    // The only record, of a kind never written, its checksum fitting.
    unknown.resize(recs[1]);
    Put32(&unknown, recs[0], 0x4B4E5555);  // "UUNK"
    Reseal(&unknown, recs[0]);
    Put32(&unaligned, recs[2] + 8, zwtest::Get32(u, recs[2] + 8) + 1);
    Reseal(&unaligned, recs[2]);
    struct Case {
        const char* what;
        const Bytes& file;
        std::string says;
    } cases[] = {
        {"a length past the end", longer, ": the record at byte " + std::to_string(recs[1]) + " is damaged"},
        {"a checksum that fails", badCrc, ": the record at byte " + std::to_string(recs[1]) + " is damaged"},
        {"a kind never written", unknown, " is of a kind this version does not know: nothing was restored"},
        {"an offset inside a sector", unaligned, ": the record at byte " + std::to_string(recs[2]) + " is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zwtest::WriteFile(t / "bad", c.file);
        chmod((t / "bad").c_str(), 0600);
        auto r = Zw(t, {"--restore", t / "bad", "-i", disk});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(Has(r.err, c.says)) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(Sha256(disk), repaired);
    }
}

// A disk changed since its repair is not restored: every sector is looked
// at first, and one changed refuses the whole restore, naming them. With
// --force-partial the others go back, and the closing line says so.
TEST(DiskUndo, ADiskChangedSinceIsRefusedUnlessAPartialRestoreIsAsked) {
    TempDir t;
    std::string disk = MakeTarget(t / "disk", kFat16);
    const std::string orig = CopyOf(disk, t / "orig.img");
    ASSERT_EQ(Zw(t, {"-i", disk, "/REPAIR", "--undo", t / "undo"}).status, 1);
    const std::string repaired = CopyOf(disk, t / "repaired.img");
    // The first sector the repair changed, changed again.
    Bytes a, b;
    zwtest::ReadFile(orig, &a);
    zwtest::ReadFile(disk, &b);
    ASSERT_EQ(a.size(), b.size());
    size_t at = 0;
    while (at < a.size() && a[at] == b[at]) ++at;
    ASSERT_LT(at, a.size());
    const uint64_t sector = at / 512;
    Bytes mine(512, 0xA5);
    fatimg::Patch(disk, sector * 512, mine);
    const std::string changed = Sha256(disk);
    auto no = Zw(t, {"--restore", t / "undo", "-i", disk});
    EXPECT_EQ(no.status, 2);
    EXPECT_TRUE(Has(no.err, "zapworm: " + disk + ": not restored: 1 sector changed since the repair (" +
                                std::to_string(sector) + "): nothing was written (--force-partial puts back the "))
        << no.err;
    EXPECT_EQ(no.out, "");
    EXPECT_EQ(Sha256(disk), changed);
    auto part = Zw(t, {"--restore", t / "undo", "-i", disk, "--force-partial"});
    EXPECT_EQ(part.status, 2);
    EXPECT_EQ(part.err,
              "zapworm: " + disk + ": sector " + std::to_string(sector) + " changed since the repair: left as it is\n");
    EXPECT_TRUE(Has(part.out, ", 1 changed since and left alone: a partial restore (--force-partial)\n")) << part.out;
    zwtest::ReadFile(disk, &b);
    std::copy(mine.begin(), mine.end(), a.begin() + static_cast<long>(sector * 512));
    EXPECT_TRUE(a == b) << "every other sector as it was, the changed one as it was changed";
    // A file copied onto the repaired disk, as the guest booted would: its
    // entry, chain and data fall in sectors the undo file holds, and a
    // restore of the others over them would cross-link it with theirs.
    CopyOf(repaired, disk);
    Bytes note(9000, 'n');
    ASSERT_TRUE(fatimg::Put(fatimg::Vol{disk, 0}, "::/WINDOWS/NEWFILE.TXT", note));
    const std::string copied = Sha256(disk);
    no = Zw(t, {"--restore", t / "undo", "-i", disk});
    EXPECT_EQ(no.status, 2);
    EXPECT_TRUE(Has(no.err, " changed since the repair (") && Has(no.err, "): nothing was written")) << no.err;
    EXPECT_EQ(no.out, "");
    EXPECT_EQ(Sha256(disk), copied);
    if (Sh("command -v fsck.fat") == 0) {
        EXPECT_EQ(Sh("fsck.fat -n " + Q(disk)), 0) << "the disk as the copy left it";
    }
}

// An undo file is believed only when no other user could have written it:
// one that is there already is never taken for a repair, and a restore
// refuses one another user owns or can write, even with records that check.
TEST(DiskUndo, AnUndoFileAnotherUserCouldWriteIsNeverBelieved) {
    const zwtest::CoUser* co = zwtest::TheCoUser();
    if (!co) GTEST_SKIP() << "no co-user";
    TempDir t;
    std::string disk = MakeTarget(t / "disk", kFat16);
    const std::string before = Sha256(disk);
    const std::string pub = t / "pub";
    ASSERT_EQ(mkdir(pub.c_str(), 0755), 0);
    ASSERT_TRUE(zwtest::GiveToCoUser(pub));
    ASSERT_EQ(chmod(t.path.c_str(), 0755), 0);
    const std::string theirs = pub + "/undo";
    ASSERT_EQ(zwtest::AsCoUser([&] {
                  int fd = open(theirs.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                  return fd >= 0 && fchmod(fd, 0666) == 0 && close(fd) == 0 ? 0 : 1;
              }),
              0);
    auto r = Zw(t, {"-i", disk, "/REPAIR", "--undo", theirs});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(Has(r.err, theirs + ": the undo file cannot be written: it is there already: name a new file"))
        << r.err;
    EXPECT_EQ(Sha256(disk), before);
    struct stat st;
    ASSERT_EQ(stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // Root's own undo file, then handed over or opened to others' writes,
    // its first record's old bytes rewritten with a checksum that fits.
    ASSERT_EQ(Zw(t, {"-i", disk, "/REPAIR", "--undo", t / "undo"}).status, 1);
    const std::string repaired = Sha256(disk);
    Bytes u;
    zwtest::ReadFile(t / "undo", &u);
    ASSERT_FALSE(Records(u).empty());
    const size_t first = Records(u)[0];
    std::fill(u.begin() + static_cast<long>(first + 16), u.begin() + static_cast<long>(first + 16 + 4096), 0xCC);
    Reseal(&u, first);
    struct Case {
        const char* what;
        std::string says;
        bool give;
        mode_t mode;
    } cases[] = {
        {"another user's", "is not this user's own (its owner is uid " + std::to_string(co->uid) + ")", true, 0600},
        {"open to the group's writes", "other users can write " + pub + "/u-g (mode 0620)", false, 0620},
        {"open to everyone's writes", "other users can write " + pub + "/u-o (mode 0606)", false, 0606},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = pub + (c.give ? "/u-u" : c.mode == 0620 ? "/u-g" : "/u-o");
        zwtest::WriteFile(path, u);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        if (c.give) { ASSERT_TRUE(zwtest::GiveToCoUser(path)); }
        auto back = Zw(t, {"--restore", path, "-i", disk});
        EXPECT_EQ(back.status, 2);
        EXPECT_TRUE(Has(back.err, "not restored: ") && Has(back.err, c.says)) << back.err;
        EXPECT_EQ(back.out, "");
        EXPECT_EQ(Sha256(disk), repaired);
    }
}

// What stops a repair with --undo before its first change: the disk as it was.
TEST(DiskUndo, AnUndoFileThatCannotBeKeptStopsTheRepairFirst) {
    TempDir t;
    std::string disk = MakeTarget(t / "disk", kFat16);
    const std::string before = Sha256(disk);
    zwtest::WriteFile(t / "full", Bytes{'x'});
    zwtest::WriteFile(t / "empty", Bytes{});
    ASSERT_EQ(symlink((t / "new").c_str(), (t / "link").c_str()), 0);
    struct Case {
        const char* what;
        std::string undo;
        std::vector<std::string> env;
        std::string says;
        int status = 2;  // not mounted; 1: mounted, its infections found and not cleaned
    } cases[] = {
        {"/dev/full", "/dev/full", {}, "/dev/full: the undo file cannot be written: it is not a regular file"},
        {"a file holding data", t / "full", {}, ": the undo file cannot be written: it holds data already"},
        {"an empty file", t / "empty", {}, ": the undo file cannot be written: it is there already: name a new file"},
        {"the disk itself", disk, {}, ": the undo file cannot be written: it is the disk itself"},
        {"a symbolic link", t / "link", {}, ": the undo file cannot be written: it is a symbolic link"},
        {"the header not written",
         t / "h",
         {"ZW_UNDO_FAIL_AFTER=0"},
         "h: the undo file cannot be written: it cannot be written: No space left on device; nothing was changed"},
        {"the first record not written",
         t / "r",
         {"ZW_UNDO_FAIL_AFTER=1"},
         "r: the undo file cannot be written: No space left on device; no sector was written after it",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = Zw(t, {"-i", disk, "/REPAIR", "--undo", c.undo}, c.env, true);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(Has(r.err, c.says)) << r.err;
        EXPECT_EQ(Sha256(disk), before);
    }
    EXPECT_EQ(access((t / "h").c_str(), F_OK), -1) << "an undo file it made and could not write is removed";
    EXPECT_EQ(access((t / "new").c_str(), F_OK), -1) << "a link is not followed";
    Bytes kept;
    zwtest::ReadFile(t / "full", &kept);
    EXPECT_TRUE(kept == Bytes{'x'});
    // One undo file, one disk.
    std::string other = CopyOf(disk, t / "other.img");
    auto two = Zw(t, {"-i", disk, "-i", other, "/REPAIR", "--undo", t / "two"});
    EXPECT_EQ(two.status, 2);
    EXPECT_EQ(two.err, "zapworm: --undo FILE keeps the sectors of one disk, and 2 were named: give one -i DISK\n");
    EXPECT_EQ(Sha256(disk), before);
    EXPECT_EQ(Sha256(other), before);
}

// An undo file that stops taking records midway stops the writes there:
// what was written is in it, and a restore gives back the disk.
TEST(DiskUndo, AnUndoFileFailingMidwayLeavesNoSectorUnsaved) {
    TempDir t;
    std::string fresh = MakeTarget(t / "fresh", kFat16);
    const std::string before = Sha256(fresh);
    for (int n : {2, 3}) {
        SCOPED_TRACE(n);
        std::string disk = CopyOf(fresh, t / "disk.img"), undo = t / ("undo" + std::to_string(n));
        auto r = Zw(t, {"-i", disk, "/REPAIR", "--undo", undo}, {"ZW_UNDO_FAIL_AFTER=" + std::to_string(n)}, true);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(Sha256(disk), before) << "the writes before the failure were made";
        EXPECT_TRUE(Has(r.err, ": the undo file cannot be written: No space left on device")) << r.err;
        auto back = Zw(t, {"--restore", undo, "-i", disk});
        EXPECT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(Sha256(disk), before);
    }
}

// A restore refuses, writing nothing, what does not fit its undo file.
TEST(DiskUndo, ARestoreRefusesWhatDoesNotFit) {
    TempDir t;
    std::string disk = MakeTarget(t / "disk", kFat16);
    ASSERT_EQ(Zw(t, {"-i", disk, "/REPAIR", "--undo", t / "undo"}).status, 1);
    const std::string repaired = Sha256(disk);
    std::string stranger = t / "stranger.img", small = t / "small.img";
    ASSERT_TRUE(fatimg::MakeVolume(stranger, 16, 16384, "OTHER"));
    ASSERT_TRUE(fatimg::MakeVolume(small, 12, 1440));
    Bytes u;
    zwtest::ReadFile(t / "undo", &u);
    Bytes bad = u;
    bad[64 + 20] ^= 1;  // inside the first record's old bytes
    zwtest::WriteFile(t / "damaged", bad);
    Bytes head = u;
    head[30] ^= 1;
    zwtest::WriteFile(t / "badhead", head);
    struct Case {
        const char* what;
        std::string undo, image, says;
    } cases[] = {
        {"another disk of its size", t / "undo", stranger, "not restored: it is not the disk " + t / "undo"},
        {"a disk of another size", t / "undo", small, "bytes; this one holds 1474560"},
        {"a damaged record", t / "damaged", disk, "damaged: nothing was restored"},
        {"a damaged header", t / "badhead", disk, "its header is damaged"},
        {"no undo file", stranger, disk, "is not an undo file of this tool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string was = Sha256(c.image);
        auto r = Zw(t, {"--restore", c.undo, "-i", c.image});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(Has(r.err, c.says)) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(Sha256(c.image), was);
    }
    EXPECT_EQ(Sha256(disk), repaired);
    auto noDisk = Zw(t, {"--restore", t / "undo", "-i", disk, "-i", stranger});
    EXPECT_EQ(noDisk.status, 2);
    EXPECT_EQ(noDisk.err, "zapworm: --restore FILE puts back the sectors of one disk: give one -i DISK\n");
}

// A block device is previewed, undone and refused in use as its image is:
// held open with O_EXCL by another (as a mount holds it), the dry run and
// the repair say the same line.
TEST(DiskUndo, ABlockDeviceIsPreviewedAndUndoneAsItsImage) {
    zwtest::LoopDevices loops;
    TempDir t;
    std::string image = MakeTarget(t / "disk", kFat16);
    const std::string real = CopyOf(image, t / "real.img"), before = Sha256(image);
    std::string dev;
    if (Sh("losetup -f --show " + Q(image), &dev) != 0 || dev.rfind("/dev/", 0) != 0)
        GTEST_SKIP() << "no loop device can be attached here";
    while (!dev.empty() && dev.back() == '\n') dev.pop_back();
    // Detached once only: a free device may be attached by a concurrent
    // test at once, and a second detach would take that test's away.
    struct Detach {
        std::string dev;
        void Now() {
            if (!dev.empty()) Sh("losetup -d " + Q(dev));
            dev.clear();
        }
        ~Detach() { Now(); }
    } detach{dev};
    auto dry = Zw(t, {"-i", dev, "--report", t / "dry.jsonl", "/REPAIR", "--dry-run"});
    auto rep = Zw(t, {"-i", real, "--report", t / "real.jsonl", "/REPAIR"});
    EXPECT_EQ(dry.status, 1) << dry.err;
    EXPECT_EQ(dry.err, "");
    EXPECT_EQ(Outcomes(t / "dry.jsonl"), Outcomes(t / "real.jsonl"));
    EXPECT_EQ(Sha256(dev), before);
    int held = open(dev.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(held, 0);
    auto busy = Zw(t, {"-i", dev, "/REPAIR"});
    auto busyDry = Zw(t, {"-i", dev, "/REPAIR", "--dry-run"});
    close(held);
    EXPECT_TRUE(Has(busy.err, "): is it mounted?")) << busy.err;
    EXPECT_EQ(busyDry.err, busy.err);
    EXPECT_EQ(Sha256(dev), before);
    ASSERT_EQ(Zw(t, {"-i", dev, "/REPAIR", "--undo", t / "undo"}).status, 1);
    EXPECT_NE(Sha256(dev), before);
    auto back = Zw(t, {"--restore", t / "undo", "-i", dev});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(Sha256(dev), before);
    detach.Now();
    EXPECT_EQ(Sha256(image), before);
}

}  // namespace
