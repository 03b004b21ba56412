// The file-kind probe and the PE header readers, on the fake drive.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "pefile/pefile.h"
#include "platform/dos.h"
#include "platform/test/fake.h"
#include "tests/support/pe_builder.h"
#include "tests/support/testutil.h"
#include "walk/walk.h"

using zwtest::Bytes;
using zwtest::Put16;
using zwtest::Put32;

namespace {

// Feeds small PE images to the header readers and checks their answers at the edges: files that
// end early, offsets that are negative, past the end or overflowing, and fields with the top bit
// set. A test selects the fake drive, builds an image, patches chosen bytes and calls the readers
// on the result. OpenFake stores under one fixed path and returns an open descriptor, so the tests
// close the old one before storing the next image.
int OpenFake(const Bytes& b) {
    fake_write("/F.BIN", b);
    return dos_open_read("\\F.BIN");
}

TEST(GetFileType, TellsPeFromMzFromEverythingElse) {
    Bytes pe = zwtest::MinimalPE(200);
    auto with = [](Bytes b, size_t at, uint32_t v) {
        Put32(b, at, v);
        return b;
    };
    auto cut = [](Bytes b, size_t n) {
        b.resize(n);
        return b;
    };
    Bytes notMz = pe;
    notMz[0] = 'Z';
    notMz[1] = 'M';
    Bytes badSig = pe;
    badSig[67] = 1;
    struct Case {
        const char* what;
        Bytes bytes;
        int16_t result;
    } cases[] = {
        {"PE image", pe, 3},
        {"empty file", {}, -1},
        {"63 bytes", cut(pe, 63), -1},
        {"ZM, not MZ", notMz, -1},
        {"MZ, lfa_new 0", with(pe, 60, 0), 1},
        {"MZ, lfa_new past the end", with(pe, 60, 4096), 1},
        {"MZ, lfa_new negative", with(pe, 60, 0xFFFFFFF0u), 1},
        {"MZ, lfa_new 2^31-1", with(pe, 60, 0x7FFFFFFF), 1},
        // A failed seek answers -1 too: "PE" right behind the header is not at -1.
        {"MZ, lfa_new -1, PE behind the header", with(pe, 60, 0xFFFFFFFFu), 1},
        {"signature cut short", cut(pe, 66), 1},
        {"PE\\0\\1", badSig, 1},
        {"exactly header and signature", cut(pe, 68), 3},
    };
    for (auto& c : cases) {
        dos_use_fake();
        fake_write("/DIR/NOEXT", c.bytes);
        EXPECT_EQ(GetFileType(std::make_unique<RUN>().get(), "\\DIR\\NOEXT"), c.result) << c.what;
        EXPECT_EQ(fake_changes(), 0) << c.what;
    }
}

TEST(GetDOSHeader, ReadsExactly64BytesAndRestoresThePosition) {
    dos_use_fake();
    DOS_HEADER h;
    int fd = OpenFake(Bytes(63, 'M'));
    EXPECT_EQ(GetDOSHeader(fd, &h), 0);
    dos_close(fd);
    Bytes b = zwtest::MinimalPE(100);
    fd = OpenFake(b);
    // 77 is neither 0 nor 64, so a reader that left the position at the start or just behind the
    // header would be noticed.
    dos_lseek(fd, 77, DOS_SEEK_SET);
    EXPECT_EQ(GetDOSHeader(fd, &h), 1);
    EXPECT_EQ(h.magic, 0x5A4D);
    EXPECT_EQ(h.lfa_new, 64);
    EXPECT_EQ(dos_tell(fd), 77);
    dos_close(fd);
}

TEST(PeReaders, OffsetChainAndHeaderFields) {
    dos_use_fake();
    zwtest::PeImage im = zwtest::CleanProgram();
    im.lfa_new = 128;
    im.SizeOfOptionalHeader = 240;  // as in a PE32+ image: not consulted
    im.AddressOfEntryPoint = 0x80001234u;
    Bytes b = zwtest::BuildPe(im);
    int fd = OpenFake(b);
    dos_lseek(fd, 10, DOS_SEEK_SET);
    EXPECT_EQ(PE_GetSignatureOffset(fd), 128);
    EXPECT_EQ(PE_GetHeaderOffset(fd), 132);
    EXPECT_EQ(PE_GetOptionalHeaderOffset(fd), 152);
    // The steps are 128 + 4 + 20 + 224 = 376. Using SizeOfOptionalHeader, 240 here, would give 392
    // instead.
    EXPECT_EQ(PE_GetSectionHeaderOffset(fd), 376);
    EXPECT_EQ(PE_GetNumberOfSections(fd), 3);
    EXPECT_EQ(PE_GetAddressOfEntryPoint(fd), static_cast<int32_t>(0x80001234u));
    EXPECT_EQ(dos_tell(fd), 10);
    dos_close(fd);

    Put16(b, 128 + 6, 65535);
    fd = OpenFake(b);
    // The count sits 6 bytes behind the signature's start, and 65535 comes back as -1 because it
    // is taken as a signed 16-bit value.
    EXPECT_EQ(PE_GetNumberOfSections(fd), -1);
    dos_close(fd);

    // lfa_new near 2^31 wraps in the chain as 32-bit arithmetic does.
    Put32(b, 60, 0x7FFFFFFFu);
    fd = OpenFake(b);
    EXPECT_EQ(PE_GetSectionHeaderOffset(fd), static_cast<int32_t>(0x7FFFFFFFu + 248u));
    dos_close(fd);
}

TEST(PeReaders, AHeaderAtMinusOneIsNotReadWhereverThePositionIs) {
    dos_use_fake();
    zwtest::PeImage im = zwtest::CleanProgram();
    Bytes b = zwtest::BuildPe(im);
    zwtest::Put32(b, 60, static_cast<uint32_t>(-5));  // the file header would begin at -1
    int fd = OpenFake(b);
    // After a failed seek the position stays where it was, so a reader that went on regardless
    // would take its record from one of these places.
    for (int32_t at : {0, 0x84, 0x400}) {
        dos_lseek(fd, at, DOS_SEEK_SET);
        EXPECT_EQ(PE_GetNumberOfSections(fd), 0) << "position " << at;
        char name[9];
        EXPECT_EQ(PE_GetLastSectionName(fd, name), 0) << "position " << at;
    }
    dos_close(fd);
}

TEST(PeReaders, ShortReadsLeaveTheRecordBehindTheBytesRead) {
    dos_use_fake();
    Bytes b = zwtest::MinimalPE(64 + 4 + 10);  // ends 10 bytes into the file header
    for (int i = 0; i < 10; ++i) b[68 + i] = static_cast<uint8_t>(0xA0 + i);
    int fd = OpenFake(b);
    PE_HEADER h;
    // The filler differs from the bytes planted in the file, which shows where the read stopped.
    std::memset(&h, 0x77, sizeof h);
    PE_GetHeader(fd, &h);  // answers 1 whatever it read: what counts is the record
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&h);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(raw[i], 0xA0 + i);
    for (size_t i = 10; i < sizeof h; ++i) EXPECT_EQ(raw[i], 0x77);
    // The readers' own records start zero-filled: nothing but the bytes read.
    b.resize(64 + 4 + 3);
    b[68] = 0x05;
    b[69] = 0x01;
    b[70] = 0x02;  // NumberOfSections' low byte only
    dos_close(fd);
    fd = OpenFake(b);
    EXPECT_EQ(PE_GetNumberOfSections(fd), 2);
    // The file now ends at byte 71, before the optional header at 88, so the entry point comes
    // from the zero fill.
    EXPECT_EQ(PE_GetAddressOfEntryPoint(fd), 0);
    dos_close(fd);
    fd = OpenFake(Bytes(30, 0));
    EXPECT_EQ(PE_GetSignatureOffset(fd), 0);
    dos_close(fd);
}

}  // namespace
