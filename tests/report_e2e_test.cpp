// The report for scripts (--report): its records against the schema, its
// counts against the screen's, its names and hashes against the files, a
// killed run, and the recipe that shards a collection with GNU parallel.
// The real binary, end to end.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hash/sha256.h"
#include "tests/support/fatimages.h"
#include "tests/support/pe_builder.h"
#include "tests/support/testutil.h"

using nlohmann::json;
using zwtest::Binary;
using zwtest::Bytes;
using zwtest::Has;
using zwtest::TempDir;

namespace {

using Words = std::vector<std::string>;

// A file beside this source file; $ZW_SOURCE_DIR wins.
std::string Source(const std::string& rel) {
    // With the variable set to /src, Source("doc/report.schema.json") gives
    // /src/doc/report.schema.json. The variable must name the root of the source tree, not its
    // tests directory.
    if (const char* src = std::getenv("ZW_SOURCE_DIR")) return std::string(src) + "/" + rel;
    std::string here = __FILE__;
    // Cutting at the last slash leaves the directory of this file, and "/../" climbs from tests to
    // the root that rel counts from.
    return here.substr(0, here.rfind('/')) + "/../" + rel;
}

// "" when the report validates against the published schema, else why not.
std::string Invalid(const std::string& report, bool partial = false) {
    std::string out;
    // The command folds stderr into stdout, so a Python traceback reaches the caller as the reason
    // too. Paths go through Q because they end up in a shell command.
    int rc = fatimg::Sh("python3 " + fatimg::Q(Source("tests/validate_report.py")) + " " +
                            fatimg::Q(Source("doc/report.schema.json")) + " " + fatimg::Q(report) +
                            (partial ? " --partial" : "") + " 2>&1",
                        &out);
    // A validator that fails without a word must still give a non-empty answer, since callers
    // compare the result with "".
    return rc == 0 ? "" : out.empty() ? "the validator failed" : out;
}

// One JSON value is parsed from each line, in file order. json::parse throws on a blank or broken
// line, which fails the calling test; a last line without its newline is still parsed.
std::vector<json> Records(const std::string& text) {
    std::vector<json> recs;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) recs.push_back(json::parse(line));
    return recs;
}

// The binary read keeps each byte as written, which the line counting and the last-byte check of
// the killed run rely on. A file that cannot be opened reads as "".
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps the order of the records. Each one must carry a "type", because operator[] on a const json
// object has no defined result for a missing key; most callers validate the report first.
std::vector<json> OfType(const std::vector<json>& recs, const std::string& type) {
    std::vector<json> out;
    for (const json& r : recs)
        if (r["type"] == type) out.push_back(r);
    return out;
}

// The file records by DOS path.
std::map<std::string, json> Files(const std::vector<json>& recs) {
    std::map<std::string, json> out;
    for (const json& r : OfType(recs, "file")) out[r["path"].get<std::string>()] = r;
    return out;
}

// The count of the closing line "N files WHAT.", -1 when there is none.
long Counted(const std::string& screen, const std::string& what) {
    size_t end = screen.find(" files " + what + ".\n");
    if (end == std::string::npos) return -1;
    size_t start = screen.rfind('\n', end);
    return start == std::string::npos ? -1 : std::stol(screen.substr(start + 1, end - start - 1));
}

// The screen's closing counts equal the summary's.
void ExpectCountsOfScreen(const std::string& screen, const json& summary, bool repair) {
    EXPECT_EQ(Counted(screen, "scanned"), summary["scanned"].get<long>());
    EXPECT_EQ(Counted(screen, "were found infected"), summary["infected"].get<long>());
    EXPECT_EQ(Counted(screen, "were cleaned"), repair ? summary["repaired"].get<long>() : -1);
}

// Digests computed here serve as expected values for the report, so the test below first holds
// this implementation against fatimg::Sha256.
std::string Sha(const Bytes& b) {
    SHA256_CTX c;
    sha256_init(&c);
    sha256_update(&c, b.data(), b.size());
    return sha256_hex(&c);
}

// Runs the binary from cwd, so that relative arguments such as "tree" or "r.jsonl" resolve in the
// temporary directory and the names in the report stay short enough to spell out in a test.
zwtest::RunResult RunIn(const std::string& cwd, const Words& words) {
    Words argv{Binary()};
    argv.insert(argv.end(), words.begin(), words.end());
    return zwtest::Run(argv, true, cwd);
}

TEST(Sha256, AgreesWithSha256sumAcrossBlockEdges) {
    TempDir t;
    // The padding's edges: 55 bytes still fit the length in one block, 56 do not.
    // Both ways of compressing: the processor's instructions, where it has them, and the portable one.
    for (bool portable : {false, true})
        for (size_t n : {0, 1, 3, 55, 56, 63, 64, 65, 127, 128, 1000, 300001}) {
            // The choice between the two implementations outlasts the call and applies to the
            // hashing after it, so it is made before the first digest of each round.
            sha256_portable(portable);
            Bytes b(n);
            // The multiplier spreads the index over the byte: index 0 gives 0 and index 1 gives
            // 187. Swapped or dropped blocks therefore change the digest, which a buffer of equal
            // bytes would hide.
            for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
            std::string f = t / "data";
            zwtest::WriteFile(f, b);
            EXPECT_EQ(Sha(b), fatimg::Sha256(f)) << n << " bytes";
            // Fed in uneven pieces, the same digest.
            SHA256_CTX c;
            sha256_init(&c);
            // Seven does not divide 64, so pieces straddle the block edge: nine of them fill 63
            // bytes and the tenth puts one byte in the first block and the rest in the next. With
            // n = 65 the last piece is 2 bytes, and with n = 0 there is no update at all.
            for (size_t at = 0; at < n; at += 7) sha256_update(&c, b.data() + at, std::min<size_t>(7, n - at));
            EXPECT_EQ(sha256_hex(&c), fatimg::Sha256(f)) << n << " bytes in pieces";
        }
    // Puts the default back for the tests that run later in this process. The checks above are
    // EXPECTs, so a wrong digest does not skip this line.
    sha256_portable(false);
}

// A host tree of every form, a file holding a disk image and a directory
// too deep to scan.
void MixedTree(const std::string& dir) {
    zwtest::Forms f;
    zwtest::WriteFile(dir + "/Clean Program.exe", f.clean);
    zwtest::WriteFile(dir + "/Games/Pinball Host.exe", f.host);
    zwtest::WriteFile(dir + "/Net/BACK.EXE", f.back);
    zwtest::WriteFile(dir + "/WINDOWS/SYSTEM/WSOCK32.DLL", f.lib);
    fatimg::MakeVolume(dir + "/disk.img", 12, 1440);
    std::string deep = dir;
    // Nine folders of 10 characters and a slash each add 99 characters to the path. The program at
    // the bottom is a real host, so a scan that did reach it would show up as a fourth file
    // record.
    for (int i = 0; i < 9; ++i) deep += "/DIRECTORY" + std::to_string(i);
    zwtest::WriteFile(deep + "/A.EXE", f.host);
}

TEST(Report, AHostTreeRepairedIsToldFileByFileWithTheScreensCounts) {
    TempDir t;
    zwtest::Forms f;
    MixedTree(t / "tree");
    // Repair changes the first tree, so the comparison run at the end needs an untouched twin.
    MixedTree(t / "same");
    auto r = RunIn(t.path, {"tree", "/REPAIR", "--report", "r.jsonl"});
    ASSERT_EQ(r.status, 1) << r.out << r.err;  // an infection says 1 over the deep path
    EXPECT_EQ(Invalid(t / "r.jsonl"), "");
    auto recs = Records(ReadText(t / "r.jsonl"));
    ExpectCountsOfScreen(r.out, OfType(recs, "summary").at(0), true);
    const json sum = OfType(recs, "summary").at(0);
    EXPECT_EQ(sum["status"], 1);
    EXPECT_EQ(sum["too_long"], 1);
    // Only the host can be repaired in place; the other two infected files, BACK.EXE and
    // WSOCK32.DLL, are the ones deleted.
    EXPECT_EQ(sum["deleted"], 2);
    // The arguments are recorded as they were typed, in order and without the program's own path.
    EXPECT_EQ(OfType(recs, "run").at(0)["args"], json({"tree", "/REPAIR", "--report", "r.jsonl"}));

    auto files = Files(recs);
    ASSERT_EQ(files.size(), 3u);
    // The key is the DOS path, upper case with the 8.3 alias, while "name" keeps the host's
    // spelling and its forward slashes.
    const json& host = files.at("TREE\\GAMES\\PINBAL~1.EXE");
    EXPECT_EQ(host["name"], "tree/Games/Pinball Host.exe");
    // Comparing with nullptr asks for a JSON null: the key is there, but a host directory has no
    // drive letter.
    EXPECT_EQ(host["drive"], nullptr);
    EXPECT_EQ(host["verdict"], "W95.MTX");
    EXPECT_EQ(host["sha256_before"], Sha(f.host));
    EXPECT_EQ(host["size_before"], f.host.size());
    Bytes now;
    // The file is read back after the run, so the "after" hash and size are compared with what
    // really stands on the disk.
    ASSERT_TRUE(zwtest::ReadFile(t / "tree/Games/Pinball Host.exe", &now));
    EXPECT_EQ(host["action"], "removed");
    EXPECT_EQ(host["sha256_after"], Sha(now));
    EXPECT_EQ(host["size_after"], now.size());
    const json& lib = files.at("TREE\\WINDOWS\\SYSTEM\\WSOCK32.DLL");
    EXPECT_EQ(lib["verdict"], "W95.MTX.patch");
    EXPECT_EQ(lib["action"], "deleted");
    // A deleted file has no content left to describe, so both "after" fields are null.
    EXPECT_EQ(lib["sha256_after"], nullptr);
    EXPECT_EQ(lib["size_after"], nullptr);
    EXPECT_EQ(files.at("TREE\\NET\\BACK.EXE")["verdict"], "W95.MTX.backdoor");
    auto errors = OfType(recs, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["what"], "Path too long");

    // The screen is the same without the report, byte for byte.
    auto plain = RunIn(t.path, {"same", "/REPAIR"});
    std::string shown = r.out;
    // SAME has as many letters as TREE, so columns and cut lines stay where they were. The loop
    // ends because the replacement does not contain the text searched for.
    for (size_t at; (at = shown.find("TREE")) != std::string::npos;) shown.replace(at, 4, "SAME");
    EXPECT_EQ(plain.out, shown);
    EXPECT_EQ(plain.status, r.status);
}

TEST(Report, AScanWithoutRepairChangesNothingAndSaysSo) {
    TempDir t;
    zwtest::Forms f;
    zwtest::WriteFile(t / "d/HOST.EXE", f.host);
    // Uses the joined spelling --report=FILE; the other tests pass the file as a separate
    // argument.
    auto r = RunIn(t.path, {"d", "--report=r.jsonl"});
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(Invalid(t / "r.jsonl"), "");
    auto recs = Records(ReadText(t / "r.jsonl"));
    const json host = Files(recs).at("D\\HOST.EXE");
    EXPECT_EQ(host["action"], "not changed");
    EXPECT_EQ(host["reason"], "no /REPAIR");
    // An infected file left in place still gets an "after" hash, equal to the one before, and not
    // null as for a deletion.
    EXPECT_EQ(host["sha256_after"], host["sha256_before"]);
    ExpectCountsOfScreen(r.out, OfType(recs, "summary").at(0), false);
}

// A floppy with a long-named folder and program, in code page 437 names.
std::string NamedFloppy(const TempDir& t, const std::string& name) {
    zwtest::Forms f;
    std::string img = t / name;
    fatimg::MakeVolume(img, 12, 1440, "MUSEUM");
    fatimg::Put(fatimg::Vol{img, 0}, "::/Café/Pinball Game.exe", f.host);
    fatimg::Put(fatimg::Vol{img, 0}, "::/WINDOWS/SYSTEM/WSOCK32.DLL", f.lib);
    fatimg::Put(fatimg::Vol{img, 0}, "::/CLEAN.EXE", f.clean);
    return img;
}

// A dry run says so in its first record as in its last, on a host tree and
// on a disk: the switch is set before the report opens, not when the scan begins.
TEST(Report, ADryRunIsOneFromTheRunRecordToTheSummary) {
    TempDir t;
    zwtest::Forms f;
    zwtest::WriteFile(t / "d/HOST.EXE", f.host);
    const std::string img = NamedFloppy(t, "a.img");
    for (const Words& target : {Words{"d"}, Words{"-i", "a.img"}}) {
        Words words = target;
        for (const char* w : {"/REPAIR", "--dry-run", "--report=r.jsonl"}) words.push_back(w);
        std::remove((t / "r.jsonl").c_str());
        auto r = RunIn(t.path, words);
        ASSERT_EQ(r.status, 1) << target.back();
        auto recs = Records(ReadText(t / "r.jsonl"));
        EXPECT_EQ(OfType(recs, "run").at(0)["dry_run"], true) << target.back();
        EXPECT_EQ(OfType(recs, "summary").at(0)["dry_run"], true) << target.back();
    }
}

TEST(Report, AnImageIsToldByItsDecodedAndLongNamesWithTheHashesItHolds) {
    TempDir t;
    zwtest::Forms f;
    std::string img = NamedFloppy(t, "w98.img");
    auto r = RunIn(t.path, {"-i", "w98.img", "/REPAIR", "--report", "r.jsonl"});
    ASSERT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(Invalid(t / "r.jsonl"), "");
    auto recs = Records(ReadText(t / "r.jsonl"));
    ExpectCountsOfScreen(r.out, OfType(recs, "summary").at(0), true);
    auto disks = OfType(recs, "disk");
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0]["format"], "raw");
    EXPECT_EQ(disks[0]["refused"], nullptr);
    // Stops the test here if the count is wrong, since the next lines index the first drive.
    ASSERT_EQ(disks[0]["drives"].size(), 1u);
    EXPECT_EQ(disks[0]["drives"][0]["letter"], "C:");
    EXPECT_EQ(disks[0]["drives"][0]["type"], "FAT12");
    EXPECT_EQ(disks[0]["drives"][0]["label"], "MUSEUM");
    // 1440 KiB times 1024 is 1474560 bytes.
    EXPECT_EQ(disks[0]["drives"][0]["size"], 1474560);

    auto files = Files(recs);
    ASSERT_EQ(files.size(), 2u);
    // The stored 8.3 names in their code page, the long names as written.
    const json& host = files.at("C:\\CAFÉ\\PINBAL~1.EXE");
    EXPECT_EQ(host["name"], "C:\\Café\\Pinball Game.exe");
    EXPECT_EQ(host["disk"], "w98.img");
    EXPECT_EQ(host["drive"], "C:");
    EXPECT_EQ(host["sha256_before"], Sha(f.host));
    Bytes now;
    // The repaired program is taken out of the image again, so the reported hash is checked
    // against the stored file and not against the program's own account.
    ASSERT_TRUE(fatimg::Get(fatimg::Vol{img, 0}, "::/Café/Pinball Game.exe", &now));
    EXPECT_EQ(host["action"], "removed");
    EXPECT_EQ(host["sha256_after"], Sha(now));
    EXPECT_EQ(files.at("C:\\WINDOWS\\SYSTEM\\WSOCK32.DLL")["action"], "deleted");
}

TEST(Report, OnTheStandardOutputTheScreenGoesToStandardErrorAndARefusedDiskIsARecord) {
    TempDir t;
    fatimg::MakeVolume(t / "clean.img", 12, 1440);
    // 4096 bytes of the letter x hold no file system, so this disk must be refused while the next
    // one is still scanned.
    zwtest::WriteFile(t / "notes.img", Bytes(4096, 'x'));
    auto r = RunIn(t.path, {"-i", "notes.img", "-i", "clean.img", "--report", "-"});
    EXPECT_EQ(r.status, 2);
    // With "-" the captured standard output is the report itself; it goes to a file because the
    // validator takes a path.
    zwtest::WriteFile(t / "r.jsonl", Bytes(r.out.begin(), r.out.end()));
    EXPECT_EQ(Invalid(t / "r.jsonl"), "");
    EXPECT_TRUE(Has(r.err, "Disk : clean.img")) << r.err;
    EXPECT_TRUE(Has(r.err, "zapworm: notes.img: ")) << r.err;
    auto recs = Records(r.out);
    auto disks = OfType(recs, "disk");
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0]["path"], "notes.img");
    EXPECT_TRUE(disks[0]["refused"].is_string());
    // The reason in the record is the same text the user reads on standard error.
    EXPECT_TRUE(Has(r.err, disks[0]["refused"].get<std::string>()));
    EXPECT_EQ(disks[0]["drives"], json::array());
    EXPECT_EQ(disks[1]["refused"], nullptr);
    const json sum = OfType(recs, "summary").at(0);
    // A refused disk counts among the disks as well as under "refused", and it alone raises the
    // status to 2 although nothing was infected.
    EXPECT_EQ(sum["disks"], 2);
    EXPECT_EQ(sum["refused"], 1);
    EXPECT_EQ(sum["status"], 2);
}

TEST(Report, AReportThatCannotBeWrittenStopsTheRunBeforeItScans) {
    TempDir t;
    zwtest::WriteFile(t / "d/HOST.EXE", zwtest::Forms().host);
    // Three ways to have no usable report: a directory that does not exist, a missing value and an
    // empty one.
    for (const Words& w :
         {Words{"d", "--report", "no/such/dir/r.jsonl"}, Words{"d", "--report"}, Words{"d", "--report="}}) {
        auto r = RunIn(t.path, w);
        EXPECT_EQ(r.status, 2) << w.back();
        // Not a byte of the screen may appear, which shows that the run stopped before the scan of
        // d, where an infected file waits.
        EXPECT_EQ(r.out, "") << w.back();
        EXPECT_TRUE(Has(r.err, "zapworm: ")) << w.back();
    }
}

TEST(Report, AContainerIsToldByItsFormat) {
    if (fatimg::Sh("command -v qemu-img && command -v qemu-storage-daemon") != 0 || access("/dev/fuse", R_OK | W_OK))
        GTEST_SKIP() << "qemu-img, qemu-storage-daemon and a usable /dev/fuse are needed";
    TempDir t;
    NamedFloppy(t, "w98.img");
    ASSERT_EQ(
        fatimg::Sh("qemu-img convert -f raw -O qcow2 " + fatimg::Q(t / "w98.img") + " " + fatimg::Q(t / "w98.qcow2")),
        0);
    // Going through env sets TMPDIR for this run alone, so temporary files that honour it land in
    // the directory removed with the test.
    auto r = zwtest::Run({"/usr/bin/env", "TMPDIR=" + t.path, Binary(), "-i", "w98.qcow2", "--report", "r.jsonl"}, true,
                         t.path);
    // Some machines have a usable /dev/fuse and still refuse the mount. Only status 2 with such a
    // message skips the test; "ount" matches both "mount" and "Mount".
    if (r.status == 2 && (Has(r.err, "fuse") || Has(r.err, "FUSE") || Has(r.err, "ount")))
        GTEST_SKIP() << "FUSE cannot be used here: " << r.err;
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Invalid(t / "r.jsonl"), "");
    auto recs = Records(ReadText(t / "r.jsonl"));
    EXPECT_EQ(OfType(recs, "disk").at(0)["format"], "qcow2");
    EXPECT_EQ(Files(recs).at("C:\\CAFÉ\\PINBAL~1.EXE")["name"], "C:\\Café\\Pinball Game.exe");
    ExpectCountsOfScreen(r.out, OfType(recs, "summary").at(0), false);
}

TEST(Report, AKilledRunLeavesWholeLinesOnly) {
    TempDir t;
    zwtest::Forms f;
    // Enough work that the run should still be busy when the first 50 records stand. The files go
    // into 30 folders of 100: number 250 becomes D2/H250.EXE.
    const int kFiles = 3000;
    for (int i = 0; i < kFiles; ++i)
        zwtest::WriteFile(t / ("tree/D" + std::to_string(i / 100) + "/H" + std::to_string(i) + ".EXE"), f.back);
    std::string report = t / "r.jsonl";
    std::fclose(std::fopen(report.c_str(), "w"));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        // The child uses _exit, so that a failure here does not run the exit handlers or flush the
        // buffers it copied from the test process.
        if (null < 0 || dup2(null, 1) < 0) _exit(127);
        zwtest::ExecOrExit({Binary(), t / "tree", "--report", report});
    }
    // Killed once a few records stand, while the run is still at work.
    size_t lines = 0;
    int status = 0;
    bool ended = false;
    // Polls the report until 50 lines are complete or the child has ended by itself.
    while (lines < 50) {
        std::string text = ReadText(report);
        lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
        // WNOHANG returns 0 while the child runs and its pid once it is reaped. A reaped pid may
        // be given to another process, so "ended" keeps the kill below from being sent to it.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
    }
    if (!ended) {
        kill(pid, SIGKILL);
        // Waiting makes sure the child is gone and can write no more before the report is read for
        // the last time.
        waitpid(pid, &status, 0);
    }
    std::string text = ReadText(report);
    EXPECT_EQ(Invalid(report, true), "");
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    // Checked only for a run that was killed, since one that finished first has every right to its
    // summary.
    if (!ended) { EXPECT_FALSE(Has(text, "\"summary\"")); }
}

TEST(Report, TheParallelRecipeShardsACollectionByDiskAndFindsEachInfectionOnce) {
    if (fatimg::Sh("command -v parallel && command -v jq") != 0) GTEST_SKIP() << "GNU parallel and jq are needed";
    TempDir t;
    zwtest::Forms f;
    // Pairs of disk and DOS path: eight hosts and, on the four odd disks, a BACK.EXE, 12 in all.
    std::set<std::pair<std::string, std::string>> planted;
    for (int i = 0; i < 8; ++i) {
        std::string name = "disks/m" + std::to_string(i) + ".img";
        zwtest::MakeDirs(t / "disks");
        ASSERT_TRUE(fatimg::MakeVolume(t / name, 12, 1440));
        std::string host = "GAME" + std::to_string(i) + ".EXE";
        fatimg::Put(fatimg::Vol{t / name, 0}, "::/" + host, f.host);
        planted.insert({name, "C:\\" + host});
        if (i % 2) {
            fatimg::Put(fatimg::Vol{t / name, 0}, "::/NET/BACK.EXE", f.back);
            planted.insert({name, "C:\\NET\\BACK.EXE"});
        }
    }
    // GNU parallel keeps its own files under HOME, so it gets a temporary one instead of the
    // user's.
    zwtest::MakeDirs(t / "home");
    // The recipe of the README: one report per disk, merged, summed.
    std::string out;
    // The quoted '>' reaches the shell that parallel starts for each disk, so every job drops its
    // own screen. A semicolon follows the parallel command because it exits non-zero when jobs do,
    // and a scan that finds an infection exits 1; with && the merge would never run.
    int rc = fatimg::Sh("cd " + fatimg::Q(t.path) + " && HOME=" + fatimg::Q(t / "home") +
                            " parallel --will-cite -j 4 " + fatimg::Q(Binary()) +
                            " -i {} --report {}.jsonl '>' /dev/null ::: disks/*.img; "
                            "cat disks/*.jsonl > all.jsonl && "
                            "jq -s '[.[] | select(.type == \"summary\") | .infected] | add' all.jsonl",
                        &out);
    ASSERT_EQ(rc, 0) << out;
    // Takes the last line of the output, skipping its closing newline, so messages printed before
    // the sum do not matter. For "12\n" rfind finds nothing, and adding 1 to npos gives 0, the
    // start of the text.
    EXPECT_EQ(std::stol(out.substr(out.rfind('\n', out.size() - 2) + 1)), static_cast<long>(planted.size()));
    // A multiset keeps repeats: the set comparison below shows that the right files were found,
    // and the size comparison that none was told twice.
    std::multiset<std::pair<std::string, std::string>> found;
    for (const json& r : Records(ReadText(t / "all.jsonl")))
        if (r["type"] == "file") found.insert({r["disk"].get<std::string>(), r["path"].get<std::string>()});
    using Found = std::set<std::pair<std::string, std::string>>;
    EXPECT_EQ(Found(found.begin(), found.end()), planted);
    EXPECT_EQ(found.size(), planted.size());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Invalid(t / ("disks/m" + std::to_string(i) + ".img.jsonl")), "") << i;
}

}  // namespace

namespace {

// A verdict whose name the screen cuts: the progress row keeps 67
// characters, so a deep file's verdict line stands under a name without its
// file name; the report names it whole, by its DOS path and its host path.
TEST(Report, AVerdictTheScreenCutsIsNamedWhole) {
    TempDir t;
    zwtest::Forms f;
    // T\ and six 8-letter folders: 56 characters, then a 12-character name.
    std::string dir = "T";
    // Each name is exactly 8 characters and upper case, so the DOS path needs no ~1 alias and
    // differs from the host path only in its slashes.
    for (int i = 0; i < 6; ++i) dir += "/FOLDERS" + std::to_string(i);
    zwtest::WriteFile(t / (dir + "/LASTHOST.EXE"), f.host);
    std::string dos = dir + "/LASTHOST.EXE";
    for (char& c : dos)
        if (c == '/') c = '\\';
    // T and six times 9 characters make 55, the separator 56 and LASTHOST.EXE 68: one character
    // more than the row keeps.
    ASSERT_GT(dos.size(), 67u);
    auto r = RunIn(t.path, {"T", "--report", "r.jsonl"});
    ASSERT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_FALSE(Has(r.out, dos)) << "the screen names it whole after all:\n" << r.out;
    EXPECT_TRUE(Has(r.out, "Scanning : " + dos.substr(0, 67) + "\nFound strain of W95.MTX !")) << r.out;
    EXPECT_EQ(Invalid(t / "r.jsonl"), "");
    auto files = Files(Records(ReadText(t / "r.jsonl")));
    // Checked before at() is used, so that a missing path prints the whole report instead of
    // throwing.
    ASSERT_EQ(files.count(dos), 1u) << ReadText(t / "r.jsonl");
    EXPECT_EQ(files.at(dos)["name"], dir + "/LASTHOST.EXE");
    EXPECT_EQ(files.at(dos)["verdict"], "W95.MTX");
}

}  // namespace

namespace {

// The mode bits of a host file and the DOS attribute text kept beside it
// ("" when none).
std::string ModeAndAttr(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "gone";
    char attr[64];
    ssize_t n = lgetxattr(path.c_str(), "user.DOSATTRIB", attr, sizeof attr);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    return std::string(mode) + (n >= 0 ? " " + std::string(attr, static_cast<size_t>(n)) : "");
}

// Read-only programs copied from a CD: with --repair-read-only each is
// repaired and read-only again; the one that cannot be repaired is
// quarantined as before. Without the option, the run is as it always was.
TEST(Report, ReadOnlyProgramsAreRepairedWithTheOptionAndEachStepIsTold) {
    TempDir t;
    zwtest::Forms f;
    zwtest::Decryptor high;
    high.start = 960;
    const Bytes unrepairable = zwtest::InfectedHost(high);
    auto make = [&](const std::string& dir) {
        zwtest::WriteFile(dir + "/CD/SETUP.EXE", f.host);
        zwtest::SetDosAttrib(dir + "/CD/SETUP.EXE", 0x23);
        zwtest::WriteFile(dir + "/CD/PLAIN.EXE", f.host);
        zwtest::WriteFile(dir + "/CD/BAD.EXE", unrepairable);
        zwtest::WriteFile(dir + "/W/HOST.EXE", f.host);
        for (const char* p : {"/CD/SETUP.EXE", "/CD/PLAIN.EXE", "/CD/BAD.EXE"}) chmod((dir + p).c_str(), 0444);
        chmod((dir + "/W/HOST.EXE").c_str(), 0640);
    };
    make(t / "a");
    make(t / "b");
    auto r = RunIn(t.path, {"a", "/REPAIR", "--repair-read-only", "--report", "r.jsonl"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(Has(r.out, "Scanning : A\\CD\\BAD.EXE\nFound strain of W95.MTX !   Renamed to BAD.VXE\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Scanning : A\\CD\\PLAIN.EXE\nFound strain of W95.MTX !   Removed\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Scanning : A\\CD\\SETUP.EXE\nFound strain of W95.MTX !   Removed\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Scanning : A\\W\\HOST.EXE\nFound strain of W95.MTX !   Removed\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "\n3 files were cleaned.\n")) << r.out;
    const Bytes repaired = zwtest::RepairedHost(f.host, zwtest::InfectedImage(), zwtest::Decryptor{});
    for (const char* p : {"/CD/SETUP.EXE", "/CD/PLAIN.EXE", "/W/HOST.EXE"}) {
        Bytes now;
        EXPECT_TRUE(zwtest::ReadFile(t / "a" + p, &now) && now == repaired) << p;
    }
    EXPECT_EQ(ModeAndAttr(t / "a/CD/SETUP.EXE"), "444 0x23");
    EXPECT_EQ(ModeAndAttr(t / "a/CD/PLAIN.EXE"), "444");
    EXPECT_EQ(ModeAndAttr(t / "a/W/HOST.EXE"), "640");
    EXPECT_EQ(ModeAndAttr(t / "a/CD/BAD.VXE"), "644");  // quarantined as without the option

    EXPECT_EQ(Invalid(t / "r.jsonl"), "");
    auto files = Files(Records(ReadText(t / "r.jsonl")));
    struct Want {
        const char* path;
        const char* action;
        json steps;
    } wants[] = {
        {"A\\CD\\SETUP.EXE", "removed", {"attributes cleared", "removed", "attributes restored"}},
        {"A\\CD\\PLAIN.EXE", "removed", {"attributes cleared", "removed", "attributes restored"}},
        {"A\\CD\\BAD.EXE", "renamed", {"attributes cleared", "attributes restored", "renamed"}},
        {"A\\W\\HOST.EXE", "removed", {"removed"}},
    };
    for (const Want& w : wants) {
        ASSERT_TRUE(files.count(w.path)) << w.path;
        EXPECT_EQ(files[w.path]["action"], w.action) << w.path;
        EXPECT_EQ(files[w.path]["steps"], w.steps) << w.path;
    }
    EXPECT_EQ(files["A\\CD\\SETUP.EXE"]["sha256_after"], Sha(repaired));

    // Without the option: refused and quarantined, as always.
    auto plain = RunIn(t.path, {"b", "/REPAIR"});
    EXPECT_EQ(plain.status, 1);
    EXPECT_TRUE(Has(plain.out, "Found strain of W95.MTX !\nUnable to open file..  Renamed to SETUP.VXE\n"))
        << plain.out;
    EXPECT_TRUE(Has(plain.out, "\n1 files were cleaned.\n")) << plain.out;
    Bytes kept;
    EXPECT_TRUE(zwtest::ReadFile(t / "b/CD/SETUP.VXE", &kept) && kept == f.host);
}

// A program quarantined that had no extension: the report names it as the
// disk and the screen do, NOEXT.VIR, on a host tree and on an image alike.
TEST(ReportNames, AQuarantinedNameIsToldAsTheDiskHoldsIt) {
    TempDir t;
    zwtest::Decryptor high;
    high.start = 960;  // beyond the repair's reach: quarantined
    const Bytes unrepairable = zwtest::InfectedHost(high);
    zwtest::WriteFile(t / "d/NOEXT", unrepairable);
    const std::string img = t / "q.img";
    ASSERT_TRUE(fatimg::MakeVolume(img, 12, 1440));
    ASSERT_TRUE(fatimg::Put(fatimg::Vol{img, 0}, "::/NOEXT", unrepairable));
    struct Case {
        Words words;
        std::string path, newPath, newName;
    } cases[] = {
        {{"d", "/REPAIR"}, "D\\NOEXT", "D\\NOEXT.VIR", "d/NOEXT.VIR"},
        {{"-i", "q.img", "/REPAIR"}, "C:\\NOEXT", "C:\\NOEXT.VIR", "C:\\NOEXT.VIR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Words w = c.words;
        w.insert(w.end(), {"--report", "r.jsonl"});
        auto r = RunIn(t.path, w);
        ASSERT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "  Renamed to NOEXT.VIR")) << r.out;
        EXPECT_EQ(Invalid(t / "r.jsonl"), "");
        const json file = Files(Records(ReadText(t / "r.jsonl"))).at(c.path);
        EXPECT_EQ(file["action"], "renamed");
        EXPECT_EQ(file["new_path"], c.newPath);
        EXPECT_EQ(file["new_name"], c.newName);
        EXPECT_EQ(file["sha256_after"], Sha(unrepairable));
    }
    EXPECT_EQ(zwtest::RegularFilesIn(t / "d"), Words{"NOEXT.VIR"});
}

// 8.3 names stored with Windows NT's lower-case flags (as mtools writes a
// lower-case name): the name a user knows honours them, the base and the
// extension each, folders too; the DOS path and the screen stay as DOS
// shows them.
TEST(ReportNames, TheNameAUserKnowsHonoursTheLowerCaseFlagsOfAnEntry) {
    TempDir t;
    zwtest::Forms f;
    const std::string img = t / "nt.img";
    ASSERT_TRUE(fatimg::MakeVolume(img, 12, 1440));
    struct Case {
        const char* put;  // as mtools is given it: the flags it stores follow
        std::string path, name;
    } cases[] = {
        {"::/lower.exe", "C:\\LOWER.EXE", "C:\\lower.exe"},
        {"::/base.EXE", "C:\\BASE.EXE", "C:\\base.EXE"},
        {"::/EXT.exe", "C:\\EXT.EXE", "C:\\EXT.exe"},
        {"::/sub/UPPER.EXE", "C:\\SUB\\UPPER.EXE", "C:\\sub\\UPPER.EXE"},
        {"::/Mixed.exe", "C:\\MIXED.EXE", "C:\\Mixed.exe"},  // a long name: it is the name
    };
    for (const Case& c : cases) ASSERT_TRUE(fatimg::Put(fatimg::Vol{img, 0}, c.put, f.host)) << c.put;
    auto r = RunIn(t.path, {"-i", "nt.img", "--report", "r.jsonl"});
    ASSERT_EQ(r.status, 1) << r.out << r.err;
    auto plain = RunIn(t.path, {"-i", "nt.img"});
    EXPECT_EQ(plain.out, r.out);
    EXPECT_EQ(Invalid(t / "r.jsonl"), "");
    auto files = Files(Records(ReadText(t / "r.jsonl")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.put);
        EXPECT_TRUE(Has(r.out, "Scanning : " + c.path + "\n")) << r.out;
        ASSERT_EQ(files.count(c.path), 1u);
        EXPECT_EQ(files.at(c.path)["name"], c.name);
    }
}

}  // namespace
