// The pattern search, the patched-library test and the infected-host test
// at their window edges, and the scan of one file for each way it can end.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "detect/detect.h"
#include "driver/driver.h"
#include "pefile/pefile.h"
#include "platform/dos.h"
#include "platform/term/console.h"
#include "platform/test/fake.h"
#include "tests/support/pe_builder.h"
#include "tests/support/run.h"

using zwtest::Bytes;
using zwtest::Decryptor;

namespace {

// Reference answer for the random test below: tries each offset in turn and returns the lowest
// match, or -1 when there is none. An empty pattern counts as not found.
int Naive(const Bytes& buf, const Bytes& pat) {
    if (pat.empty() || buf.size() < pat.size()) return -1;
    // Adding pat.size() to k, rather than subtracting it from the buffer size, keeps the unsigned
    // arithmetic from wrapping and lets the last offset tried be the one where the pattern ends on
    // the final byte.
    for (size_t k = 0; k + pat.size() <= buf.size(); ++k)
        if (std::memcmp(&buf[k], pat.data(), pat.size()) == 0) return static_cast<int>(k);
    return -1;
}

TEST(SearchFor, Cases) {
    struct Case {
        const char* what;
        Bytes buf;
        int len;  // valid bytes; the rest of buf lies past BufLen
        Bytes pat;
        int want;
    } cases[] = {
        {"at offset 0", {1, 2, 3, 4}, 4, {1, 2}, 0},
        {"ending at the last valid byte", {9, 9, 1, 2}, 4, {1, 2}, 2},
        {"running past BufLen", {9, 9, 9, 1, 2}, 4, {1, 2}, -1},
        {"overlapping candidates", {0x41, 0x41, 0x41, 0x42}, 4, {0x41, 0x41, 0x42}, 1},
        {"first byte everywhere, last never", Bytes(64, 7), 64, {7, 7, 8}, -1},
        {"twice: the first", {5, 6, 0, 5, 6}, 5, {5, 6}, 0},
        {"empty buffer", {1}, 0, {1}, -1},
        {"pattern longer than buffer", {1, 2}, 2, {1, 2, 3}, -1},
        {"one byte", {3, 4, 5}, 3, {5}, 2},
        {"middle differs", {1, 9, 3, 1, 2, 3}, 6, {1, 2, 3}, 3},
    };
    // The length passed is c.len and not buf.size(). In the "running past BufLen" case the buffer
    // holds five bytes but only four are valid, so {1, 2} at offset 3 would need byte 4 and must
    // not be found.
    for (auto& c : cases)
        EXPECT_EQ(SearchFor(c.buf.data(), c.len, c.pat.data(), static_cast<int>(c.pat.size())), c.want) << c.what;
}

TEST(SearchFor, AgreesWithANaiveSearch) {
    // A fixed seed gives the same sequence on every run, so the round number printed on failure is
    // enough to reproduce the inputs.
    std::mt19937 rng(1998);
    // Even rounds take buffers of 0 to 119 bytes and odd ones 0 to 39. Patterns run to 24 bytes
    // when the round is a multiple of 3, otherwise to 5.
    for (int round = 0; round < 20000; ++round) {
        // Short and long patterns, in buffers shorter and longer than the
        // blocks a search tries at once, sometimes planted at their end.
        size_t n = rng() % (round % 2 ? 40 : 120), m = 1 + rng() % (round % 3 ? 5 : 24);
        // With an alphabet of 1 both arrays are all zeros, so any pattern that fits matches at
        // once and the answer must be 0.
        int alphabet = 1 + static_cast<int>(rng() % 3);  // small alphabets make near misses
        Bytes buf(n), pat(m);
        for (auto& b : buf) b = static_cast<uint8_t>(rng() % alphabet);
        for (auto& b : pat) b = static_cast<uint8_t>(rng() % alphabet);
        // n >= m has to be tested first: n - m is unsigned and would wrap for a pattern longer
        // than its buffer. The planted offset is not used as the expected result, since a chance
        // match may come earlier.
        if (n >= m && rng() % 4 == 0) {
            size_t at = rng() % 2 ? n - m : rng() % (n - m + 1);
            std::memcpy(&buf[at], pat.data(), m);
        }
        // Exactly n bytes on the heap: ASan catches any read past BufLen.
        std::unique_ptr<uint8_t[]> heap(new uint8_t[n ? n : 1]);
        // For n == 0 the vector's data pointer may be null, so the copy is skipped.
        if (n) std::memcpy(heap.get(), buf.data(), n);
        // ASSERT stops at the first disagreement instead of reporting failures for the remaining
        // rounds.
        ASSERT_EQ(SearchFor(heap.get(), static_cast<int>(n), pat.data(), static_cast<int>(m)), Naive(buf, pat))
            << "round " << round;
    }
}

TEST(Signatures, AreTheComponentsCodeAndTheTag) {
    // The bytes compared are exactly the components' code.
    EXPECT_EQ(Bytes(Sig, Sig + SigLen), zwtest::ComponentSignature(0));
    EXPECT_EQ(Bytes(Sig2, Sig2 + SigLen), zwtest::ComponentSignature(1));
    EXPECT_EQ(Bytes(WSockSig, WSockSig + 12), zwtest::LibraryTag());
    // The OR is zero only if both bytes are, so one check covers the padding of both arrays after
    // their signature bytes.
    for (int i = 20; i < 25; ++i) EXPECT_EQ(Sig[i] | Sig2[i], 0);
    for (int i = 12; i < 20; ++i) EXPECT_EQ(WSockSig[i], 0);
}

// Puts b on the fake disk as a single file and returns the handle from opening it, which the
// caller must close. The fake takes the path with forward slashes, the DOS call with backslashes.
int Put(const Bytes& b) {
    dos_use_fake();
    fake_write("/F.DLL", b);
    return dos_open_read("\\F.DLL");
}

TEST(CheckMTXinWsock, TagInTheLastKilobyteOnly) {
    Bytes lib = zwtest::BuildPe(zwtest::CleanProgram(0x1000, 0x400));
    Bytes upper = zwtest::LibraryTag();
    upper[8] = 'I';
    Bytes noBlank(zwtest::LibraryTag().begin(), zwtest::LibraryTag().end() - 1);
    struct Case {
        const char* what;
        Bytes file;
        int want;
    } cases[] = {
        {"tag ending at the end", lib, 1},
        {"tag beginning 1024 before the end", lib, 1},
        {"tag beginning 1025 before the end", lib, 0},
        {"file of 1023 bytes with the tag", Bytes(1023, 0), 0},
        {"file of exactly 1024 with the tag at 0", Bytes(1024, 0), 1},
        {"upper-case I", lib, 0},
        {"no trailing blank", lib, 0},
        {"no tag", lib, 0},
    };
    zwtest::PlantTag(cases[0].file, 12);
    zwtest::PlantTag(cases[1].file, 1024);
    zwtest::PlantTag(cases[2].file, 1025);
    zwtest::PlantTag(cases[3].file, 500);
    zwtest::PlantTag(cases[4].file, 1024);
    std::copy(upper.begin(), upper.end(), cases[5].file.end() - 100);
    std::copy(noBlank.begin(), noBlank.end(), cases[6].file.end() - 11);
    for (auto& c : cases) {
        int fd = Put(c.file);
        auto Run = std::make_unique<RUN>();
        EXPECT_EQ(CheckMTXinWsock(Run.get(), fd), c.want) << c.what;
        dos_close(fd);
    }
}

TEST(CheckForMTX, TailWindowEdges) {
    auto host = [](uint32_t start, uint32_t body = 0x3000) {
        Decryptor d;
        d.start = start;
        return zwtest::InfectedHost(d, body);
    };
    // A file of exactly N bytes whose last section is writable.
    auto sized = [](uint32_t size, uint32_t start) {
        zwtest::PeImage im;
        im.sections = {zwtest::PeSection{".data", 0, 0x1000, size - 0x400, 0x400, zwtest::kDataSection, {}}};
        im.fileSize = size;
        Bytes b = zwtest::BuildPe(im);
        Decryptor d;
        d.start = start;
        if (size >= 9800) zwtest::PlantDecryptor(b, d);
        return b;
    };
    Bytes readOnly = host(0);
    zwtest::Put32(readOnly, 128 + 248 + 80 + 36, 0x40000040);  // last section not writable
    Bytes lastBeyond = host(985);
    Bytes past = host(986);
    // The pattern's bytes from position 986 on run out of the window; put
    // the missing ones where a careless test would read them.
    past[past.size() - 9800 + 1024] = 0xAB;
    // Two sections bear the last one's name: the first decides.
    zwtest::PeImage twin = zwtest::InfectedImage();
    twin.sections[0].name = ".rsrc";
    Bytes twinFile = zwtest::BuildPe(twin);
    Decryptor d;
    zwtest::PlantDecryptor(twinFile, d);
    zwtest::PeImage twin2 = zwtest::InfectedImage();
    twin2.sections[0].name = ".rsrc";
    twin2.sections[0].Characteristics = zwtest::kDataSection;
    Bytes twinWritable = zwtest::BuildPe(twin2);
    zwtest::PlantDecryptor(twinWritable, d);
    Bytes noSections = host(0);
    zwtest::Put16(noSections, 128 + 6, 0);
    Bytes onlyPattern = host(500);
    // Every byte but the four pattern bytes may be anything.
    for (size_t i = onlyPattern.size() - 9800; i < onlyPattern.size() - 8776; ++i) {
        size_t p = i - (onlyPattern.size() - 9800);
        if (p != 500 && p != 520 && p != 536 && p != 538) onlyPattern[i] = 0x00;
    }
    struct Case {
        const char* what;
        Bytes file;
        int want;
    } cases[] = {
        {"pattern at position 0", host(0), 1},
        {"pattern at position 985", lastBeyond, 1},
        {"pattern at position 986", past, 0},
        {"last section not writable", readOnly, 0},
        {"file of 9799 bytes", sized(9799, 0), 0},
        {"file of 9800 bytes, window at its start", sized(9800, 10), 1},
        {"namesake first, not writable", twinFile, 0},
        {"namesake first, writable", twinWritable, 1},
        {"no sections", noSections, 0},
        {"only the four bytes", onlyPattern, 1},
        {"clean program", zwtest::BuildPe(zwtest::CleanProgram(0x4000, 0x2000)), 0},
    };
    for (auto& c : cases) {
        int fd = Put(c.file);
        auto Run = std::make_unique<RUN>();
        EXPECT_EQ(CheckForMTX(Run.get(), fd), c.want) << c.what;
        dos_close(fd);
    }
}

// ---- ScanFile -------------------------------------------------------------

zwtest::ScanOutcome Scan(const std::string& hostPath, const Bytes& file) {
    dos_use_fake();
    fake_write(hostPath, file);
    // The scan gets the path with backslashes, and its messages show it that way, which the
    // open-failure test relies on.
    std::string dos = hostPath;
    for (auto& c : dos)
        if (c == '/') c = '\\';
    return zwtest::ScanOne(dos, false);
}

TEST(ScanFile, EveryWayAScanEnds) {
    zwtest::PeImage prog = zwtest::CleanProgram();
    Bytes clean = zwtest::BuildPe(prog);
    Bytes patched = zwtest::BuildPe(zwtest::CleanProgram(0x1000, 0x400));
    zwtest::PlantTag(patched, 100);
    Bytes backdoor = clean, dropper = clean, both = clean;
    zwtest::PlantSignature(backdoor, prog, 0, 2480);  // the last place it fits in the window
    zwtest::PlantSignature(dropper, prog, 1, 0);
    // The dropper signature is put at the lower offset, 10 against 100, so the backdoor verdict
    // must come from the order of the tests and not from which signature lies first.
    zwtest::PlantSignature(both, prog, 1, 10);
    zwtest::PlantSignature(both, prog, 0, 100);
    Bytes outside = clean;
    zwtest::PlantSignature(outside, prog, 0, 2481);  // runs past the window
    Decryptor d;
    Bytes host = zwtest::InfectedHost(d);
    // An entry point past the end of the file: an empty window, the host test decides.
    Bytes farEntry = host;
    // The entry point field is 16 bytes into the optional header, which follows the 4-byte
    // signature and the 20-byte file header.
    zwtest::Put32(farEntry, 128 + 24 + 16, 0x7FFF0000);
    Bytes entryMinus1 = clean;
    // The same file is scanned under two names: as WSOCK32.DLL it ends with 1 and is counted, as
    // A.EXE it ends with -1 and is not.
    zwtest::Put32(entryMinus1, 128 + 24 + 16, 0xFFFFFFFF);
    struct Case {
        const char* what;
        std::string path;
        Bytes file;
        // -1 alone is ambiguous: a patched library gives it with a count of 1 and a verdict, a
        // scan that fails gives it with a count of 0 and none. The three values are therefore
        // checked together.
        int result;
        long counted;
        const char* verdict;  // null: none
    } cases[] = {
        // Without the tag a library path is not thereby clean: the other
        // tests follow, and the file still counts once.
        {"library, no tag", "/W/WSOCK32.DLL", clean, 1, 1, nullptr},
        {"library, tag", "/W/wsock32.dll", patched, -1, 1, "W95.MTX.patch"},
        {"backdoor in a directory named like the library", "/WSOCK32.OLD/PROG.EXE", backdoor, 1, 1, "W95.MTX.backdoor"},
        {"host named like the library", "/W/WSOCK32X.EXE", host, 1, 1, "W95.MTX"},
        {"library, no tag, entry offset -1", "/W/WSOCK32.DLL", entryMinus1, 1, 1, nullptr},
        {"entry offset -1", "/W/A.EXE", entryMinus1, -1, 0, nullptr},
        {"backdoor", "/W/A.EXE", backdoor, 1, 1, "W95.MTX.backdoor"},
        {"dropper", "/W/A.EXE", dropper, 1, 1, "W95.MTX.dropper"},
        {"both signatures: backdoor wins", "/W/A.EXE", both, 1, 1, "W95.MTX.backdoor"},
        {"signature past the window", "/W/A.EXE", outside, 1, 1, nullptr},
        {"host", "/W/A.EXE", host, 1, 1, "W95.MTX"},
        {"host, entry past the end", "/W/A.EXE", farEntry, 1, 1, "W95.MTX"},
        {"clean", "/W/A.EXE", clean, 1, 1, nullptr},
    };
    for (auto& c : cases) {
        zwtest::ScanOutcome s = Scan(c.path, c.file);
        EXPECT_EQ(s.result, c.result) << c.what;
        EXPECT_EQ(s.counted, c.counted) << c.what;
        EXPECT_EQ(s.found, c.verdict ? 1 : 0) << c.what;
        if (c.verdict) {
            // The closing " !" matters, because "W95.MTX" is also the beginning of the other
            // verdicts and would match them without it.
            EXPECT_NE(s.screen.find(std::string("\nFound strain of ") + c.verdict + " !"), std::string::npos)
                << c.what << s.screen;
        }
        // Whatever the verdict, a scan must leave the fake disk unchanged.
        EXPECT_EQ(fake_changes(), 0) << c.what;
    }
}

TEST(ScanFile, OpenAndReadFailures) {
    Bytes clean = zwtest::BuildPe(zwtest::CleanProgram());
    // Armed before Scan switches to the fake disk, so the fault has to outlast that switch to
    // reach the scan's own open.
    dos_fault(SVC_OPEN, 1, false);
    zwtest::ScanOutcome s = Scan("/W/A.EXE", clean);
    EXPECT_EQ(s.result, -1);
    EXPECT_EQ(s.counted, 0);
    EXPECT_NE(s.screen.find("\nError opening \\W\\A.EXE"), std::string::npos);
    dos_fault_clear();
    // Reads: the headers' reads go by, the entry window's fails.
    dos_use_fake();
    fake_write("/W/A.EXE", clean);
    // Starts the count afresh, so that the figure read below covers only this trial run.
    dos_calls_reset();
    int fd = dos_open_read("\\W\\A.EXE");
    // The offset itself is not needed; the call is made for the reads it causes.
    PE_GetFileExecutionStartOffset(fd);
    long headerReads = dos_calls(SVC_READ);
    dos_close(fd);
    // Measuring the header reads instead of writing a fixed number keeps the fault on the read
    // after them: if the headers take 3 reads, the 4th fails.
    dos_fault(SVC_READ, static_cast<int>(headerReads) + 1, false);
    s = Scan("/W/A.EXE", clean);
    dos_fault_clear();
    EXPECT_EQ(s.result, -1);
    // A file whose headers were read but whose entry window was not must stay out of the count,
    // just like one that never opened.
    EXPECT_EQ(s.counted, 0);
    EXPECT_EQ(s.found, 0);
}

}  // namespace
