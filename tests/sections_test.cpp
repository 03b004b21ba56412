// The section table queries over one table of layouts.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pefile/pefile.h"
#include "platform/dos.h"
#include "platform/test/fake.h"
#include "tests/support/pe_builder.h"

using zwtest::Bytes;
using zwtest::PeImage;
using zwtest::PeSection;

namespace {

// The raw size also serves as VirtualSize; a layout that needs the two to differ sets the field
// afterwards.
PeSection Sec(const char* name, uint32_t va, uint32_t raw, uint32_t ptr, uint32_t chars = 0x60000020) {
    return PeSection{name, raw, va, raw, ptr, chars, {}};
}

// Builds the image into the fake file system and opens it by its DOS name. The caller closes the
// handle, and since each call writes the same /F.EXE, one layout is open at a time.
int Open(const PeImage& im) {
    dos_use_fake();
    fake_write("/F.EXE", zwtest::BuildPe(im));
    return dos_open_read("\\F.EXE");
}

// The name of the first section whose data holds offset, as the header
// the index query hands back names it (8 bytes, zero-padded); "(none)"
// when no section holds it.
std::string NameAt(int fd, int32_t offset) {
    SECTION_HEADER h;
    std::memset(&h, '#', sizeof h);
    if (PE_GetSectionIndexFromFileOffset(fd, offset, &h) < 0) return "(none)";
    const char* name = reinterpret_cast<const char*>(h.Name);
    return std::string(name, strnlen(name, sizeof h.Name));
}

std::string Last(int fd) {
    char buf[9];
    if (!PE_GetLastSectionName(fd, buf)) return "(none)";
    return buf;
}

// One layout and what each query must answer on it.
struct Probe {
    int32_t address;     // an RVA
    int32_t mapped;      // PE_GetFileOffsetFromVirtualAddre
    int32_t offset;      // a file offset
    std::string holder;  // PE_GetSectionIndexFromFileOffset's header
};

struct Layout {
    const char* what;
    PeImage image;
    std::vector<Probe> probes;
    std::string last;                                            // PE_GetLastSectionName
    // The file offset of the section's header, or -1 when no section has exactly that name.
    std::vector<std::pair<std::string, int32_t>> headerOffsets;  // by name
};

std::vector<Layout> Layouts() {
    std::vector<Layout> out;
    {
        PeImage im;
        // Address 4608 is 4096 + 512, one past the last raw byte, and still maps to 1536; 4609 is
        // outside. The first header stands at 376: the PE headers start at 128 and take 248 bytes.
        im.sections = {Sec(".text", 4096, 512, 1024)};
        out.push_back({"one section, inclusive ends",
                       im,
                       {{4096, 1024, 1024, ".text"},
                        {4608, 1536, 1536, ".text"},
                        {4609, 4609, 1537, "(none)"},
                        {4095, 4095, 1023, "(none)"}},
                       ".text",
                       {{".text", 128 + 248}, {".data", -1}, {"", -1}, {".tex", -1}, {".text2", -1}}});
    }
    {
        PeImage im;
        // A ends where B begins: the shared address and offset go to A.
        im.sections = {Sec("A", 0x1000, 0x200, 0x400), Sec("B", 0x1200, 0x200, 0x600)};
        // Both sections would map 0x1200 to 0x600, so only the name tells which one won: the first
        // in table order.
        out.push_back({"adjoining sections", im, {{0x1200, 0x600, 0x600, "A"}, {0x1201, 0x601, 0x601, "B"}}, "B", {}});
    }
    {
        PeImage im;
        // An empty section holds just its own address and offset, and wins them.
        im.sections = {Sec("EMPTY", 0x2000, 0, 0x800), Sec("FULL", 0x2000, 0x400, 0x800)};
        // At 0x2001 EMPTY has already ended, so FULL answers with 0x801.
        out.push_back(
            {"SizeOfRawData 0", im, {{0x2000, 0x800, 0x800, "EMPTY"}, {0x2001, 0x801, 0x801, "FULL"}}, "FULL", {}});
    }
    {
        PeImage im;
        // VirtualAddress + SizeOfRawData and PointerToRawData + SizeOfRawData pass 2^32.
        PeSection wrap = Sec("WRAP", 0xFFFFF000u, 0x2000, 0xFFFFF000u);
        // In 32 bits 0xFFFFF000 + 0x2000 becomes 0x1000, an end below its start, so WRAP holds
        // nothing, not even 0xFFFFF800. The search must then go on to .text.
        im.sections = {wrap, Sec(".text", 0x1000, 0x200, 0x400)};
        // Just enough for the data of .text, 0x400 + 0x200, although WRAP points near 4 GiB.
        im.fileSize = 0x600;
        out.push_back({"sums wrap past 2^32",
                       im,
                       {{static_cast<int32_t>(0xFFFFF800u), static_cast<int32_t>(0xFFFFF800u),
                         static_cast<int32_t>(0xFFFFF800u), "(none)"},
                        {0x1000, 0x400, 0x400, ".text"}},
                       ".text",
                       {}});
    }
    {
        PeImage im;
        // Beyond its raw data a section holds no address, whatever VirtualSize says.
        PeSection big = Sec(".bss", 0x3000, 0x100, 0x400);
        // The raw data ends at 0x3100, so 0x3200 lies within VirtualSize and must still come back
        // unmapped.
        big.VirtualSize = 0x10000;
        im.sections = {big};
        out.push_back({"above the raw data", im, {{0x3200, 0x3200, 0x501, "(none)"}}, ".bss", {}});
    }
    {
        PeImage im;
        // Duplicate names: lookups by name find the first; an 8-character name has no terminator.
        im.sections = {Sec(".data", 0x1000, 0x200, 0x400), Sec("LONGNAME", 0x2000, 0x200, 0x600),
                       Sec(".data", 0x3000, 0x200, 0x800, 0xC0000040)};
        // Headers are 40 bytes apart, which puts LONGNAME at 376 + 40 = 416. One letter more or
        // less must not match, so names are compared whole.
        out.push_back({"duplicate and 8-character names",
                       im,
                       {{0x2010, 0x610, 0x610, "LONGNAME"}, {0x3010, 0x810, 0x810, ".data"}},
                       ".data",
                       {{".data", 376}, {"LONGNAME", 416}, {"LONGNAMEX", -1}, {"LONGNAM", -1}}});
    }
    {
        PeImage im;
        im.sections = {Sec(".text", 0x1000, 0x200, 0x400)};
        // The header for .text is still in the file; the count alone decides that it is not looked
        // at.
        im.NumberOfSections = 0;
        out.push_back({"count 0", im, {{0x1000, 0x1000, 0x400, "(none)"}}, "(none)", {{".text", -1}}});
    }
    {
        PeImage im;
        im.sections = {Sec(".text", 0x1000, 0x200, 0x400)};
        // As a signed 16-bit number this is -32768, and the answers must be the same as for a
        // count of 0.
        im.NumberOfSections = 32768;  // negative as a signed count
        out.push_back({"count 32768", im, {{0x1000, 0x1000, 0x400, "(none)"}}, "(none)", {{".text", -1}}});
    }
    {
        PeImage im;
        // The table claims 3 headers but the file ends inside the second.
        im.sections = {Sec("ONE", 0x1000, 0x10, 0x100), Sec("TWO", 0x2000, 0x10, 0x100),
                       Sec("THREE", 0x3000, 0x10, 0x100)};
        // The file stops at byte 436, 20 bytes into the second header. ONE is read before the cut
        // and still answers, but the last section needs the third header and so has no name.
        im.fileSize = 128 + 248 + 40 + 20;
        out.push_back({"table past the end of the file",
                       im,
                       {{0x1008, 0x108, 0x108, "ONE"}, {0x2008, 0x2008, 0x300, "(none)"}},
                       "(none)",
                       {{"ONE", 376}, {"TWO", -1}, {"THREE", -1}}});
    }
    return out;
}

TEST(SectionQueries, EveryLayout) {
    for (auto& L : Layouts()) {
        int fd = Open(L.image);
        // DOS keeps handles 0 to 4 for the standard devices, so a file opened here gets 5 or more.
        ASSERT_GE(fd, 5);
        for (auto& p : L.probes) {
            // The queries share one handle and run one after another, so none may count on the
            // file position the previous one left.
            EXPECT_EQ(PE_GetFileOffsetFromVirtualAddre(fd, p.address), p.mapped) << L.what << " rva " << p.address;
            EXPECT_EQ(NameAt(fd, p.offset), p.holder) << L.what << " offset " << p.offset;
        }
        EXPECT_EQ(Last(fd), L.last) << L.what;
        for (auto& [name, off] : L.headerOffsets) {
            EXPECT_EQ(PE_GetParticularSectionHeaderOff(fd, name.c_str()), off) << L.what << " " << name;
            SECTION_HEADER h;
            // A known pattern in the record shows whether a failed lookup wrote to it.
            std::memset(&h, 0x5A, sizeof h);
            uint8_t found = PE_GetParticularSectionHeader(fd, name.c_str(), &h);
            // The two lookups by name must agree: a header is returned exactly when its offset is
            // not -1.
            EXPECT_EQ(found, off >= 0 ? 1 : 0) << L.what << " " << name;
            if (!found) { EXPECT_EQ(h.VirtualAddress, 0x5A5A5A5Au) << "record untouched"; }
        }
        dos_close(fd);
    }
}

// The name of the last section does not identify it: looked up again, ".data" gives the header at
// 0x1000 and not the one at 0x3000. Code that wants the last section itself cannot go by its name.
TEST(SectionQueries, LookupByNameReachesTheFirstOfTwoNamesakes) {
    PeImage im;
    im.sections = {Sec(".data", 0x1000, 0x200, 0x400, 0x40000040), Sec(".data", 0x3000, 0x200, 0x600, 0xC0000040)};
    int fd = Open(im);
    char name[9];
    ASSERT_EQ(PE_GetLastSectionName(fd, name), 1);
    SECTION_HEADER h;
    ASSERT_EQ(PE_GetParticularSectionHeader(fd, name, &h), 1);
    EXPECT_EQ(h.VirtualAddress, 0x1000u);
    dos_close(fd);
}

TEST(SectionQueries, EntryOffsetAndTheNoFileHandle) {
    PeImage im = zwtest::CleanProgram();
    im.AddressOfEntryPoint = 0x1010;
    int fd = Open(im);
    // The entry point keeps its distance into the section: 0x1010 is 0x10 past 0x1000, and 0x410
    // is 0x10 past 0x400.
    EXPECT_EQ(PE_GetFileExecutionStartOffset(fd), 0x410);
    // A handle that names no open file reads nothing and gives no name.
    char name[9] = "keep";
    // Two of the reserved handles and one far above the only open file. The buffer must keep its
    // old text, so callers have to look at the result before they use the name.
    for (int bad : {0, 4, fd + 100}) {
        EXPECT_EQ(PE_GetLastSectionName(bad, name), 0) << bad;
        EXPECT_STREQ(name, "keep") << bad;
    }
    // The handle is good here; the missing buffer alone makes the query answer 0.
    EXPECT_EQ(PE_GetLastSectionName(fd, nullptr), 0);
    dos_close(fd);
    // An entry point in no section comes back as itself; 0xFFFFFFFF is -1.
    im.AddressOfEntryPoint = 0xFFFFFFFFu;
    fd = Open(im);
    EXPECT_EQ(PE_GetFileExecutionStartOffset(fd), -1);
    dos_close(fd);
}

}  // namespace
