#include "tests/support/fuzz_check.h"

#include <algorithm>
#include <cstring>

#include "platform/dos.h"
#include "platform/term/console.h"
#include "platform/test/fake.h"
#include "tests/support/pe_builder.h"
#include "tests/support/run.h"
#include "tests/support/testutil.h"

using zwtest::Bytes;

namespace {

// ---- the file under scan --------------------------------------------------

struct Subject {
    std::string host;  // host path on the fake drive
    std::string dir;   // its directory
    std::string leaf;  // its name
    uint8_t attr;
    Bytes bytes;
};

// Splits an input into a name, attributes and contents. With six names, the picks 6 and 7 wrap to
// names 0 and 1, and bits 5 to 7 have no effect. For example 0x0B gives index 3, /W/NOEXT,
// read-only. An empty input counts as pick 0 with an empty file.
Subject SubjectOf(const uint8_t* data, size_t size) {
    Subject s;
    const auto& names = zwtest::FuzzNames();
    uint8_t pick = size ? data[0] : 0;
    s.host = names[(pick & 7u) % names.size()];
    // Every name in FuzzNames() holds a slash, so the result needs no check. A name added without
    // one would break the split into directory and leaf.
    size_t slash = s.host.rfind('/');
    s.dir = s.host.substr(0, slash);
    s.leaf = s.host.substr(slash + 1);
    s.attr = FA_ARCH;
    if (pick & zwtest::kFuzzReadOnly) s.attr |= FA_RDONLY;
    if (pick & zwtest::kFuzzHidden) s.attr |= FA_HIDDEN | FA_SYSTEM;
    if (size > 1) s.bytes.assign(data + 1, data + size);
    return s;
}

// Turns the slashes and adds no drive letter: /W/A.EXE becomes \W\A.EXE.
std::string DosPathOf(const std::string& host) {
    std::string dos = host;
    std::replace(dos.begin(), dos.end(), '/', '\\');
    return dos;
}

// The name an unrepaired program is given: the extension's first letter
// becomes V, or .VIR is added.
std::string QuarantineName(const std::string& leaf) {
    // A.EXE gives A.VXE, SETUP.E gives SETUP.V and NOEXT gives NOEXT.VIR. PLAY.VXE gives itself,
    // which CheckRepair must allow for when it tells a renamed file from one left alone.
    size_t dot = leaf.rfind('.');
    if (dot == std::string::npos) return leaf + ".VIR";
    std::string q = leaf;
    if (dot + 1 < q.size())
        q[dot + 1] = 'V';
    else
        q += 'V';
    return q;
}

// ---- one scan -------------------------------------------------------------

bool g_openedForWriting = false;
// The hook has no context argument, so it reports through the global flag. It sets the flag and
// does not clear it; ScanFresh does that before each scan.
void NoteOpen(const char*, bool write) {
    if (write) g_openedForWriting = true;
}

struct Pass {
    zwtest::ScanOutcome out;
    bool wrote;   // something was opened for writing
    int changes;  // changes the drive counted during the scan
    std::vector<std::string> listing;
};

// Rebuilds the drive from the subject, so a second pass starts from the same bytes whatever the
// first one did. The change count is sampled after the file is placed and the hook is set later
// still, which keeps the setup out of what the scan is charged with.
Pass ScanFresh(const Subject& s, bool repair) {
    dos_fault_clear();
    dos_use_fake();
    fake_write(s.host, s.bytes, s.attr);
    int before = fake_changes();
    g_openedForWriting = false;
    dos_set_open_hook(NoteOpen);
    con_open_capture(CON_PLAIN, 80);
    Pass p;
    p.out = zwtest::ScanOne(DosPathOf(s.host), repair);
    // Taken off before the directory is listed, so that the checker's own accesses are not put
    // down to the scan.
    dos_set_open_hook(nullptr);
    p.wrote = g_openedForWriting;
    p.changes = fake_changes() - before;
    p.listing = fake_list(s.dir);
    return p;
}

// ---- what the screen says -------------------------------------------------

size_t Count(const std::string& text, const std::string& what) {
    // Counts matches that do not overlap, as the search resumes behind the whole match. The text
    // looked for must not be empty: the position would then stand still and the loop would not
    // end.
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

bool Says(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

// The virus form of the first verdict line, or "".
std::string VerdictOf(const std::string& screen) {
    // From "Found strain of W95.MTX !" this takes "W95.MTX". Without the closing " !" the rest of
    // the screen is returned, which then matches none of the known forms in CheckRepair.
    const std::string lead = "Found strain of ";
    size_t at = screen.find(lead);
    if (at == std::string::npos) return "";
    at += lead.size();
    size_t end = screen.find(" !", at);
    return end == std::string::npos ? screen.substr(at) : screen.substr(at, end - at);
}

// The words that report an action or a failed one. A scan without repair may show none of them.
// The two leading blanks are part of the match.
const char* const kActions[] = {"  Removed",          "  Deleted",
                                "  Unable to delete", "  Repair failed",
                                "  Unable to rename", "Unable to open file..",
                                "  Renamed to ",      "  Already quarantined"};

// Returns false in every case, so a check can report a broken rule and leave in one statement.
bool Fail(std::string* why, const std::string& rule, const std::string& screen) {
    if (why) *why = rule + "\n--- screen ---\n" + screen;
    return false;
}

// Holds for both passes. The found counter is first tied to the verdict lines, so the limit of one
// that follows applies to the counter and to the screen alike. A scanned count of 0 is accepted.
bool CountersAgree(const zwtest::ScanOutcome& o, std::string* why) {
    if (o.found != static_cast<long>(Count(o.screen, "Found strain of ")))
        return Fail(why, "VirusFound " + std::to_string(o.found) + " disagrees with the verdict lines", o.screen);
    if (o.found > 1) return Fail(why, "more than one verdict for one file", o.screen);
    if (o.removed != static_cast<long>(Count(o.screen, "  Removed")))
        return Fail(why, "VirusRemoved " + std::to_string(o.removed) + " disagrees with the screen", o.screen);
    if (o.counted > 1) return Fail(why, "one file counted as scanned more than once", o.screen);
    return true;
}

// Each byte is widened before the shift, so a top byte of 0x80 or more does not run into the sign
// bit of an int. The caller must make sure that four bytes exist at the offset.
uint32_t Le32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A repair in place: the file cut 50 bytes past the decryptor's start, the
// 40-byte jump patch over the decryptor, and one SizeOfRawData field of the
// section table shrunk by exactly the bytes cut. Nothing else differs.
// A program a repair left cut short after its patch (W95.MTX.body): the
// finish writes what the stop left of the patch and cuts the body off;
// nothing else changes, the section's size already being the repair's.
bool CheckFinished(const Bytes& old, const Bytes& now, std::string* rule) {
    const size_t L = old.size(), cut = now.size();
    if (cut >= L || L - cut < 9800 - 947 - 50 || L - cut > 9800 - 50) {
        *rule = "finished: cut " + std::to_string(L - cut) + " bytes: not 50 past a patch at 0..947 of the tail window";
        return false;
    }
    const size_t patch = cut - 50;
    if (old[patch] != 0xFF || now[patch] != 0xFF || now[patch + 1] != 0x25) {
        *rule = "finished: no patch begun where the cut says it stands";
        return false;
    }
    for (size_t k = patch + 6; k < patch + 40; ++k)
        if (now[k] != 0x90) {
            *rule = "finished: the patch is not padded with 34 x 0x90";
            return false;
        }
    for (size_t k = 0; k < cut; ++k)
        if ((k < patch || k >= patch + 40) && now[k] != old[k]) {
            *rule = "finished: byte " + std::to_string(k) + " changed outside the patch";
            return false;
        }
    return true;
}

// A repair in place: the file cut 50 bytes past the decryptor's start, the
// 40-byte jump patch over the decryptor, and one SizeOfRawData field of the
// section table shrunk by exactly the bytes cut. Nothing else differs.
bool CheckRepaired(const Bytes& old, const Bytes& now, std::string* rule) {
    // The checks run in an order that makes the later reads valid: the size limits here bound
    // every index used below. In a file of 20000 bytes with the decryptor at 600 of the tail
    // window, the decryptor starts at 10800, the new size is 10850 and 9150 bytes are gone.
    if (old.size() < 9800) {
        *rule = "a file shorter than the tail window was changed";
        return false;
    }
    size_t L = old.size(), cut = now.size();
    if (cut >= L) {
        *rule = "changed in place but not shorter";
        return false;
    }
    // The decryptor starts in the tail window at a position the repair reaches (0..947).
    if (L - cut < 9800 - 947 - 50 || L - cut > 9800 - 50) {
        *rule = "cut " + std::to_string(L - cut) + " bytes: not 50 past a decryptor at 0..947 of the tail window";
        return false;
    }
    // Cannot go below zero: the old file has at least 9800 bytes and at most 9750 were cut, which
    // leaves 50 or more. The last 10 of those 50 lie behind the patch and must still equal the old
    // bytes.
    size_t patch = cut - 50;
    // Looked for in the old bytes, since in the new ones the patch has taken its place.
    if (old[patch] != 0x9C || old[patch + 20] != 0xAD || old[patch + 36] != 0xAB || old[patch + 38] != 0xED) {
        *rule = "the patch does not stand where the decryptor stood";
        return false;
    }
    if (now[patch] != 0xFF || now[patch + 1] != 0x25) {
        *rule = "the patch does not begin with the jump FF 25";
        return false;
    }
    // Starts at 6 because four address bytes follow FF 25, and their value is not judged here: 2 +
    // 4 + 34 makes the 40 bytes of the patch.
    for (size_t k = patch + 6; k < patch + 40; ++k)
        if (now[k] != 0x90) {
            *rule = "the patch is not padded with 34 x 0x90";
            return false;
        }
    std::vector<size_t> diffs;
    for (size_t k = 0; k < cut; ++k)
        if ((k < patch || k >= patch + 40) && now[k] != old[k]) diffs.push_back(k);
    // Must come before diffs[0] is read. The positions were gathered in rising order, so that
    // entry is the lowest changed byte.
    if (diffs.empty()) {
        *rule = "no section size outside the patch was changed";
        return false;
    }
    // The field that holds the first changed byte: SizeOfRawData of header i
    // lies at lfa_new + 248 + 40 i + 16.
    int64_t lfa = static_cast<int32_t>(Le32(old, 60));
    // Signed 64-bit arithmetic from here on, because the header offset is read as a signed value
    // and may be negative.
    int64_t first = lfa + 248 + 16;
    int64_t d0 = static_cast<int64_t>(diffs[0]);
    // Rounds down to the 40-byte stride of the section headers. With headers at 128, first is 392
    // and a change at 474 gives field 472. A position below first needs its own case: division
    // rounds toward zero, so 390 would otherwise be taken for a byte of the first header's field.
    int64_t field = d0 < first ? -1 : first + (d0 - first) / 40 * 40;
    if (field < 0 || d0 >= field + 4 || static_cast<size_t>(field) + 4 > cut) {
        *rule = "byte " + std::to_string(d0) + " changed outside any section's SizeOfRawData";
        return false;
    }
    size_t f = static_cast<size_t>(field);
    for (size_t k : diffs)
        if (k < f || k >= f + 4) {
            *rule = "bytes changed outside the patch and one SizeOfRawData (at " + std::to_string(k) + ")";
            return false;
        }
    // NumberOfSections at lfa_new + 6 (a negative lfa_new may still leave it
    // inside the file).
    int64_t index = (field - first) / 40;
    int64_t countAt = lfa + 6;
    // The count is read as a signed 16-bit number, so a value of 0x8000 or more is negative and no
    // index passes.
    if (countAt < 0 || countAt + 2 > static_cast<int64_t>(cut) ||
        index >= static_cast<int16_t>(old[static_cast<size_t>(countAt)] | old[static_cast<size_t>(countAt) + 1] << 8)) {
        *rule = "the field changed is not in the section table";
        return false;
    }
    // It is the size of the section whose data held the whole body.
    uint64_t raw = f + 8 <= L ? Le32(old, f + 4) : UINT32_MAX, size = Le32(old, f);
    // The section must start at or before the decryptor and reach the old end of the file. The sum
    // is made in 64 bits, so a huge size cannot wrap round and look small.
    if (raw > patch || raw + size < L) {
        *rule = "section " + std::to_string(index) + " shrunk, but its data did not hold the body";
        return false;
    }
    // Cannot wrap below zero: the section reaches from the decryptor or earlier to the old end, so
    // its size exceeds the bytes cut by at least 50. With 9150 cut from a section at 8000 of size
    // 12000, 2850 are left, and it ends at 10850, the new end of the file.
    uint32_t want = Le32(old, f) - static_cast<uint32_t>(L - cut);
    if (Le32(now, f) != want) {
        *rule = "SizeOfRawData of section " + std::to_string(index) + " is " + std::to_string(Le32(now, f)) + ", not " +
                std::to_string(want);
        return false;
    }
    return true;
}

// Looks for a change in several independent ways: the open hook, the drive's counter, the
// directory, the bytes and the screen. Which verdict was given is not judged, since arbitrary
// bytes may earn any of them.
bool CheckScanOnly(const Subject& s, const Pass& p, std::string* why) {
    const std::string& screen = p.out.screen;
    if (p.wrote) return Fail(why, "scan-only: a file was opened for writing", screen);
    if (p.changes != 0) return Fail(why, "scan-only: the drive counted changes", screen);
    if (p.listing != std::vector<std::string>{s.leaf}) return Fail(why, "scan-only: the directory changed", screen);
    Bytes now;
    if (!fake_read(s.host, &now) || now != s.bytes) return Fail(why, "scan-only: the file's bytes changed", screen);
    for (const char* a : kActions)
        if (Says(screen, a)) return Fail(why, std::string("scan-only: says \"") + a + "\"", screen);
    return CountersAgree(p.out, why);
}

bool CheckRepair(const Subject& s, const Pass& scan, const Pass& p, std::string* why, FuzzOutcome* seen) {
    const std::string& screen = p.out.screen;
    if (!CountersAgree(p.out, why)) return false;
    std::string verdict = VerdictOf(screen);
    if (verdict != VerdictOf(scan.out.screen))
        return Fail(why, "repair: the verdict differs from the scan's (\"" + VerdictOf(scan.out.screen) + "\")",
                    screen);
    if (verdict.empty() && (p.wrote || p.changes != 0))
        return Fail(why, "repair: a clean file was opened for writing or changed", screen);
    // "Repair failed" is for writes that fail or do not hold; this drive
    // fails none, so it means the repair began what it could not finish.
    if (Says(screen, "  Repair failed"))
        return Fail(why, "repair: \"Repair failed\" on a drive that fails nothing", screen);

    FuzzEnd state;
    std::string quarantine = QuarantineName(s.leaf);
    Bytes now;
    if (p.listing.empty()) {
        state = END_DELETED;
    } else if (p.listing.size() != 1) {
        return Fail(why, "repair: the directory holds " + std::to_string(p.listing.size()) + " entries", screen);
    } else if (p.listing[0] == s.leaf) {
        fake_read(s.dir + "/" + s.leaf, &now);
        state = now == s.bytes ? END_UNCHANGED : END_REPAIRED;
    } else if (p.listing[0] == quarantine) {
        fake_read(s.dir + "/" + quarantine, &now);
        if (now != s.bytes) return Fail(why, "repair: renamed to " + quarantine + " with its bytes changed", screen);
        state = END_RENAMED;
    } else {
        return Fail(why, "repair: the directory holds " + p.listing[0] + ", not the file or " + quarantine, screen);
    }

    bool component = verdict == "W95.MTX.backdoor" || verdict == "W95.MTX.dropper" || verdict == "W95.MTX.patch";
    if (state == END_DELETED && !component) return Fail(why, "repair: deleted on verdict \"" + verdict + "\"", screen);
    const bool body = verdict == "W95.MTX.body";
    if ((state == END_RENAMED || state == END_REPAIRED) && verdict != "W95.MTX" && !body)
        return Fail(why, "repair: changed or renamed on verdict \"" + verdict + "\"", screen);
    if (Says(screen, "  Deleted") != (state == END_DELETED))
        return Fail(why,
                    state == END_DELETED ? "repair: gone without \"Deleted\"" : "repair: \"Deleted\" but still there",
                    screen);
    if (Says(screen, "  Removed") != (state == END_REPAIRED))
        return Fail(
            why,
            state == END_REPAIRED ? "repair: repaired without \"Removed\"" : "repair: \"Removed\" but not repaired",
            screen);
    if (Says(screen, "  Renamed to ") != (state == END_RENAMED))
        return Fail(
            why,
            state == END_RENAMED ? "repair: renamed without \"Renamed to\"" : "repair: \"Renamed to\" but not renamed",
            screen);
    if (state == END_RENAMED && !Says(screen, ("  Renamed to " + quarantine).c_str()))
        return Fail(why, "repair: \"Renamed to\" does not give " + quarantine, screen);
    if (verdict == "W95.MTX" && state == END_UNCHANGED && !Says(screen, "  Already quarantined") &&
        !Says(screen, "  Unable to rename"))
        return Fail(why, "repair: an infected program kept its name without a word why", screen);
    if (state == END_REPAIRED) {
        std::string rule;
        if (!(body ? CheckFinished(s.bytes, now, &rule) : CheckRepaired(s.bytes, now, &rule)))
            return Fail(why, "repair: " + rule, screen);
    }
    seen->verdict = verdict;
    seen->end = state;
    return true;
}

}  // namespace

// The repair pass runs only when the scan-only pass broke no rule, so *why tells of the first
// failure.
bool CheckOneInput(const uint8_t* data, size_t size, std::string* why, FuzzOutcome* seen) {
    Subject s = SubjectOf(data, size);
    Pass scan = ScanFresh(s, false);
    bool ok = CheckScanOnly(s, scan, why);
    if (ok) {
        Pass repair = ScanFresh(s, true);
        FuzzOutcome ignored;
        ok = CheckRepair(s, scan, repair, why, seen ? seen : &ignored);
    }
    dos_use_fake();  // let the file's copies go
    return ok;
}

bool CheckOneInput(const uint8_t* data, size_t size, std::string* why) {
    return CheckOneInput(data, size, why, nullptr);
}

// ---- seeds ----------------------------------------------------------------

namespace zwtest {

// CheckRepaired writes its reason without a null check, so a local string stands in when the
// caller wants none.
bool CheckRepairedFile(const Bytes& before, const Bytes& after, std::string* rule) {
    std::string ignored;
    return CheckRepaired(before, after, rule ? rule : &ignored);
}

const std::vector<std::string>& FuzzNames() {
    static const std::vector<std::string> names = {
        "/W/A.EXE", "/W/WSOCK32.DLL", "/WSOCK32.OLD/B.EXE", "/W/NOEXT", "/W/PLAY.VXE", "/W/SETUP.E",
    };
    return names;
}

namespace {

// Positions in FuzzNames(), to be kept in step with its order. They stay below 8, so the attribute
// bits can be added with | without changing the name.
enum : uint8_t { kExe = 0, kWsock = 1, kWsockDir = 2, kNoExt = 3, kPlayVxe = 4, kShortExt = 5 };

Decryptor At(uint32_t start) {
    Decryptor d;
    d.start = start;
    return d;
}

// One section from offset 0x200 to the end of a file of exactly size bytes,
// writable, holding the entry point, with the decryptor at start.
Bytes OneSectionHost(uint32_t size, uint32_t start) {
    // The size must exceed 0x200, or the unsigned subtraction wraps. At 9800 bytes the tail window
    // begins at offset 0, so a decryptor at 600 also lies at file offset 600, behind the headers
    // and inside the section.
    PeImage im;
    PeSection s{".mtx", size - 0x200, 0x1000, size - 0x200, 0x200, 0xE0000020u, {}};
    im.sections = {s};
    im.fileSize = size;
    Bytes b = BuildPe(im);
    PlantDecryptor(b, At(start));
    return b;
}

}  // namespace

std::vector<FuzzSeed> FuzzSeeds() {
    std::vector<FuzzSeed> seeds;
    // Leaves room for the choosing byte in front, so a seed for an empty file is one byte long.
    auto add = [&](const std::string& name, uint8_t pick, const Bytes& file) {
        FuzzSeed s{name, Bytes(file.size() + 1)};
        s.input[0] = pick;
        std::copy(file.begin(), file.end(), s.input.begin() + 1);
        seeds.push_back(std::move(s));
    };

    // Not programs, or barely.
    add("empty", kExe, {});
    add("dos_only", kExe, DosOnly());
    add("minimal_pe", kNoExt, MinimalPE());

    PeImage prog = CleanProgram();
    Bytes clean = BuildPe(prog);
    add("clean_program", kExe, clean);
    add("clean_library", kWsock, clean);

    // Components: the signature anywhere in the 2500 bytes at the entry point.
    for (int which = 0; which < 2; ++which) {
        const char* form = which == 0 ? "backdoor" : "dropper";
        for (uint32_t distance : {0u, 2480u, 2481u}) {
            Bytes b = clean;
            PlantSignature(b, prog, which, distance);
            add(std::string(form) + "_at_" + std::to_string(distance), which == 0 ? kExe : kShortExt, b);
        }
    }
    Bytes backdoor = clean;
    PlantSignature(backdoor, prog, 0, 32);
    add("backdoor_read_only_hidden", kExe | kFuzzReadOnly | kFuzzHidden, backdoor);
    add("backdoor_under_library_folder", kWsockDir, backdoor);

    // The patched library: the tag in the last 1024 bytes.
    PeImage lib = CleanProgram(0x1000, 0x400);
    // 0x2000 is the PE flag that marks a DLL.
    lib.Characteristics |= 0x2000;
    Bytes library = BuildPe(lib);
    // The tag goes into a fresh copy each time, so that one seed holds one tag. At 1024 it starts
    // on the first byte of the window, at 1025 one byte before it.
    for (uint32_t fromEnd : {12u, 11u, 600u, 1024u, 1025u}) {
        Bytes b = library;
        PlantTag(b, fromEnd);
        add("tag_" + std::to_string(fromEnd) + "_before_end", kWsock, b);
    }
    Bytes patched = library;
    PlantTag(patched, 600);
    add("tag_in_library_folder", kWsockDir, patched);
    add("tag_read_only_library", kWsock | kFuzzReadOnly, patched);
    add("tag_in_program", kExe, patched);

    // Infected programs: the decryptor in the tail window.
    for (uint32_t start : {0u, 947u, 948u, 960u, 985u, 986u})
        add("host_at_" + std::to_string(start), kExe, InfectedHost(At(start)));
    // 300 is within the repair's reach of 0 to 947 and 960 is beyond it, so these two seeds offer
    // a file without extension to the repair and to the rename, which would make it NOEXT.VIR.
    add("host_no_extension", kNoExt, InfectedHost(At(300)));
    add("host_no_extension_out_of_reach", kNoExt, InfectedHost(At(960)));
    add("host_quarantined_repairable", kPlayVxe, InfectedHost(At(0)));
    add("host_quarantined_out_of_reach", kPlayVxe, InfectedHost(At(960)));
    add("host_short_extension_out_of_reach", kShortExt, InfectedHost(At(960)));
    add("host_read_only", kExe | kFuzzReadOnly, InfectedHost(At(100)));
    add("host_hidden_small_body", kExe | kFuzzHidden, InfectedHost(At(500), 0x2800));
    add("host_under_library_name", kWsock, InfectedHost(At(0)));
    Decryptor unknown = At(200);
    unknown.ops[1] = 0x90;
    add("host_unknown_operation", kExe, InfectedHost(unknown));
    Bytes sealed = InfectedHost(At(200));
    // Offset 492: the headers at 0x80, 248 bytes to the section table, two entries of 40, then 36
    // to the flags of the third. The new value lacks the write bit 0x80000000.
    Put32(sealed, 0x80 + 248 + 2 * 40 + 36, 0x40000040);  // last section no longer writable
    add("host_last_section_not_writable", kExe, sealed);
    // The headers inside the body's section, their table ending 8 bytes
    // before the decryptor: a few mutations from a table the repair writes
    // over or cuts off.
    PeImage late = InfectedImage();
    uint32_t lateSize = late.sections.back().PointerToRawData + late.sections.back().SizeOfRawData;
    // Counts back from the decryptor at 500 of the window: 8 bytes of gap, three section headers
    // and the 248 bytes before them put the headers at position 124 of the window.
    late.lfa_new = static_cast<int32_t>(lateSize - 9800 + 500 - 8 - 248 - 40 * 3);
    Bytes lateHost = BuildPe(late);
    PlantDecryptor(lateHost, At(500));
    add("host_headers_before_decryptor", kExe, lateHost);
    Bytes both = InfectedHost(At(200));
    // The file now fits two forms at once, while CountersAgree allows a single verdict.
    PlantSignature(both, InfectedImage(), 1, 40);
    add("host_with_dropper_signature", kExe, both);

    // The shortest files the host test reads.
    Bytes size9800 = OneSectionHost(9800, 600);
    add("size_9800_repairable", kExe, size9800);
    // One byte below the limit in CheckRepaired, so any change in place to this file breaks a
    // rule.
    add("size_9799", kExe, Bytes(size9800.begin(), size9800.end() - 1));
    PeImage far = InfectedImage(0);
    // Ends the last section exactly at 9800. The decryptor at offset 600 then lies before that
    // section's data, so a repair that shrank this section would fail the check that its data held
    // the body.
    far.sections.back().SizeOfRawData = 9800 - far.sections.back().PointerToRawData;
    far.fileSize = 9800;
    Bytes farBytes = BuildPe(far);
    PlantDecryptor(farBytes, At(600));
    add("size_9800_decryptor_before_section", kExe, farBytes);
    return seeds;
}

}  // namespace zwtest
