// Hand-made malformed programs through the real binary, each alone in its
// own tree, scan-only and with /REPAIR: no crash, no hang, the verdict the
// headers call for or none, and nothing on disk changed but what the
// verdict's outcome changes.

#include <dirent.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/pe_builder.h"
#include "tests/support/testutil.h"

using zwtest::Binary;
using zwtest::Bytes;
using zwtest::TempDir;

namespace {

// Where the fields live in every fixture here (lfa_new 0x80).
constexpr size_t kLfa = 0x80;
constexpr size_t kLfaField = 60;
constexpr size_t kNumberOfSections = kLfa + 4 + 2;
constexpr size_t kEntryPoint = kLfa + 24 + 16;
constexpr size_t kTable = kLfa + 248;
constexpr size_t kSizeOfRawData = 16, kPointerToRawData = 20;
size_t Section(int i) { return kTable + 40 * static_cast<size_t>(i); }

enum class After { kUnchanged, kRemoved, kQuarantined };

struct Row {
    std::string what;
    std::string name;  // the file's name in the tree
    Bytes bytes;
    const char* verdict;     // null: no verdict
    After after;             // what /REPAIR leaves
    Bytes repaired;          // kRemoved: the bytes a correct repair leaves
    std::string quarantine;  // kQuarantined: the new name (same bytes)
};

// A clean program long enough for the host test to read its tail window,
// with a writable last section so that it gets that far.
Bytes CleanBase() {
    zwtest::PeImage im = zwtest::CleanProgram(0x1000, 0x2000);
    im.sections.back().Characteristics |= zwtest::kWritable;
    return zwtest::BuildPe(im);
}

zwtest::Decryptor Dec() {
    zwtest::Decryptor d;
    d.start = 200;
    return d;
}

Bytes HostBase() { return zwtest::InfectedHost(Dec()); }

Bytes Repaired(const Bytes& infected) { return zwtest::RepairedHost(infected, zwtest::InfectedImage(), Dec()); }

template <typename Patch>
Bytes Patched(Bytes b, Patch patch) {
    patch(b);
    return b;
}

Row NoVerdict(std::string what, Bytes b, std::string name = "PROG.EXE") {
    return Row{std::move(what), std::move(name), std::move(b), nullptr, After::kUnchanged, {}, {}};
}

Row Quarantined(std::string what, std::string name, Bytes b, std::string to) {
    return Row{std::move(what), std::move(name), std::move(b), "W95.MTX", After::kQuarantined, {}, std::move(to)};
}

Row Removed(std::string what, Bytes b) {
    Bytes fixed = Repaired(b);
    return Row{std::move(what), "HOST.EXE", std::move(b), "W95.MTX", After::kRemoved, std::move(fixed), {}};
}

std::vector<Row> Rows() {
    using zwtest::Put16;
    using zwtest::Put32;
    const Bytes clean = CleanBase(), host = HostBase();
    std::vector<Row> rows;
    rows.push_back(NoVerdict("well-formed clean program", clean));
    rows.push_back(Removed("well-formed infected program", host));

    // lfa_new, on an infected host: a file whose PE header cannot be found
    // is no PE program, whatever its tail holds.
    struct Lfa {
        const char* what;
        uint32_t value;
    } lfas[] = {
        {"lfa_new negative", 0xFFFFFFFCu},
        {"lfa_new 0", 0},
        {"lfa_new past the end", static_cast<uint32_t>(host.size()) + 16},
        {"lfa_new 2^31-1", 0x7FFFFFFFu},
    };
    for (auto& l : lfas)
        rows.push_back(NoVerdict(l.what, Patched(host, [&](Bytes& b) { Put32(b, kLfaField, l.value); })));
    // Inside the MZ header, with a signature there: every header overlaps
    // the MZ header or another one, and the table is zeros.
    rows.push_back(NoVerdict("lfa_new 8, into the MZ header", Patched(host, [](Bytes& b) {
                                 Put32(b, kLfaField, 8);
                                 Put32(b, 8, 0x00004550);
                                 Put16(b, 8 + 4 + 2, 3);
                             })));

    struct SectionCount {
        const char* what;
        const Bytes& base;
        uint16_t value;
    } counts[] = {
        {"NumberOfSections 0, infected tail", host, 0},
        {"NumberOfSections 1, infected tail", host, 1},
        {"NumberOfSections 96", clean, 96},
        {"NumberOfSections 65535, infected tail", host, 65535},
        {"section table ends past the end, infected tail", host, 500},
    };
    for (auto& c : counts)
        rows.push_back(NoVerdict(c.what, Patched(c.base, [&](Bytes& b) { Put16(b, kNumberOfSections, c.value); })));

    auto entry = [](uint32_t v) { return [v](Bytes& b) { zwtest::Put32(b, kEntryPoint, v); }; };
    rows.push_back(NoVerdict("entry point in no section", Patched(clean, entry(0x00500000))));
    rows.push_back(Removed("entry point in no section, infected", Patched(host, entry(0x00500000))));
    rows.push_back(NoVerdict("AddressOfEntryPoint 0xFFFFFFFF", Patched(clean, entry(0xFFFFFFFFu))));

    auto field = [](int sec, size_t off, uint32_t v) {
        return [=](Bytes& b) { zwtest::Put32(b, Section(sec) + off, v); };
    };
    rows.push_back(NoVerdict("last, writable section near 2^32, clean", Patched(clean, [&](Bytes& b) {
                                 field(2, kPointerToRawData, 0xFFFFFF00u)(b);
                                 field(2, kSizeOfRawData, 0xFFFFFFFFu)(b);
                             })));
    rows.push_back(Quarantined("last, writable section's PointerToRawData near 2^32", "PLAY.EXE",
                               Patched(host, field(2, kPointerToRawData, 0xFFFFF000u)), "PLAY.VXE"));
    rows.push_back(Quarantined("last, writable section's SizeOfRawData 2^32-1", "RUNME",
                               Patched(host, field(2, kSizeOfRawData, 0xFFFFFFFFu)), "RUNME.VIR"));
    // The entry section's data claims to reach past the cut: the entry
    // offset wraps below zero (an empty window) or is the address itself.
    rows.push_back(Quarantined("entry section's PointerToRawData near 2^32", "PROG.EXE",
                               Patched(host, field(0, kPointerToRawData, 0xFFFFFE00u)), "PROG.VXE"));
    rows.push_back(Quarantined("entry section's SizeOfRawData 2^32-1", "A.DLL",
                               Patched(host, field(0, kSizeOfRawData, 0xFFFFFFFFu)), "A.VLL"));
    rows.push_back(Quarantined("writable last section and pattern, no section holds the body", "PLAY.EXE",
                               Patched(host, field(2, kSizeOfRawData, 0x400)), "PLAY.VXE"));

    // Cut short at every header boundary, and one byte before it.
    std::vector<size_t> cuts = {63, 64, kLfa + 2, kLfa + 3, kLfa + 4, kLfa + 23, kLfa + 24, kLfa + 247, kLfa + 248};
    for (size_t k = 1; k <= 3; ++k) cuts.push_back(kTable + 40 * k - 1);
    cuts.push_back(kTable + 120);
    for (size_t cut : cuts) {
        Bytes b(clean.begin(), clean.begin() + static_cast<long>(cut));
        rows.push_back(NoVerdict("cut short at " + std::to_string(cut), b));
    }

    // The library's name: only its tag counts, and it lies 1025 bytes
    // from the end, one byte outside the last 1024.
    Bytes lib = zwtest::BuildPe(zwtest::CleanProgram(0x1000, 0x400));
    zwtest::PlantTag(lib, 1025);
    rows.push_back(NoVerdict("clean program named WSOCK32.DLL, tag outside the last 1024 bytes", lib, "WSOCK32.DLL"));
    rows.push_back(NoVerdict("WSOCK32.DLL shorter than 1024 bytes",
                             Bytes(clean.begin(), clean.begin() + static_cast<long>(kTable + 120)), "WSOCK32.DLL"));

    // The writable .data bears the last section's name: the lookup by name
    // finds it first (writable: infected), and the repair must still shrink
    // the header of the section that holds the body, not the namesake.
    rows.push_back(Removed("infected host with a namesake section", Patched(host, [](Bytes& b) {
                               const char name[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
                               for (size_t i = 0; i < 8; ++i) b[Section(1) + i] = static_cast<uint8_t>(name[i]);
                           })));
    return rows;
}

std::map<std::string, Bytes> Files(const std::string& dir) {
    std::map<std::string, Bytes> files;
    DIR* d = opendir(dir.c_str());
    if (!d) return files;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        zwtest::ReadFile(dir + "/" + n, &files[n]);
    }
    closedir(d);
    return files;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(MalformedFiles, NeverCrashNeverHangNeverChangedButByTheirVerdict) {
    for (const Row& row : Rows()) {
        for (bool repair : {false, true}) {
            SCOPED_TRACE(row.what + (repair ? " /REPAIR" : " scan-only"));
            TempDir t;
            zwtest::WriteFile(t / ("T/" + row.name), row.bytes);
            std::vector<std::string> argv{Binary(), "T"};
            if (repair) argv.push_back("/REPAIR");
            zwtest::RunResult r = zwtest::Run(argv, true, t.path);

            ASSERT_LT(r.status, 128) << "crashed\n" << r.err;
            EXPECT_EQ(r.status, row.verdict ? 1 : 0) << r.out;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(Count(r.out, "Found strain of "), row.verdict ? 1u : 0u) << r.out;
            std::map<std::string, Bytes> want{{row.name, row.bytes}};
            if (row.verdict) {
                std::string line = std::string("\nFound strain of ") + row.verdict + " !";
                if (repair && row.after == After::kRemoved) line += "   Removed";
                if (repair && row.after == After::kQuarantined) line += "   Renamed to " + row.quarantine;
                EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << r.out;
                if (repair && row.after == After::kRemoved) want = {{row.name, row.repaired}};
                if (repair && row.after == After::kQuarantined) want = {{row.quarantine, row.bytes}};
            }
            std::map<std::string, Bytes> got = Files(t / "T");
            EXPECT_EQ(got.size(), want.size());
            for (auto& w : want) {
                auto it = got.find(w.first);
                if (it == got.end()) {
                    ADD_FAILURE() << w.first << " is gone";
                    continue;
                }
                EXPECT_EQ(it->second.size(), w.second.size()) << w.first;
                EXPECT_TRUE(it->second == w.second) << w.first << " differs from what it should hold";
            }
        }
    }
}

}  // namespace
