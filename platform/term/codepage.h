// The OEM code pages of names stored on a disk image, and whether the
// host's locale shows text as UTF-8. Pure functions and tables.
#pragma once

#include <array>
#include <cstdint>

namespace codepage {

// The code point of each byte 0x80-0xFF of a page, 0 where it has none.
using CodeUpper = std::array<uint16_t, 128>;

// The page a name stored on a disk image is read in when none is asked for.
constexpr int kDefaultPage = 437;
// The pages this tool knows, for messages: "437, 850, 852, 866, 1252".
extern const char kKnownPages[];

// The table of a page (437, 850, 852, 866, 1252); null for any other.
const CodeUpper* Find(int page);
// Reads a page number as typed: a known page, else 0.
int Parse(const char* word);
// Whether the locale the variables name has UTF-8 as its character set:
// the first of LC_ALL, LC_CTYPE, LANG that is set and not empty decides,
// as setlocale(LC_CTYPE, "") takes it; none is the C locale. Null is unset.
bool Utf8Locale(const char* lcAll, const char* lcCtype, const char* lang);

}  // namespace codepage
