// The text the console shows for its calls' arguments: pure functions
// over strings, no output.
#pragma once

#include <cstdarg>
#include <string>

#include "platform/term/codepage.h"

namespace conformat {

// How the bytes 0x80 to 0xFF of an argument are shown when they are names
// stored on a disk image: as the characters of the page, in UTF-8 when the
// locale shows UTF-8, else each as '?'. A character that is a control or a
// format control, or that the page lacks, is '?' too. Without one (null)
// the host's text is shown as it stands.
struct OemNames {
    const codepage::CodeUpper* page;
    bool utf8;
};

// Appends an argument's text, control bytes shown as '?' (and one '?' for
// each format or bidirectional control); other UTF-8 and Latin-1 letters
// pass. A null s is "(null)". With oem, its bytes 0x80 to 0xFF are
// characters of its page.
void AppendPrintable(std::string& text, const char* s, const OemNames* oem = nullptr);
// An argument's text, with control bytes shown as '?'.
std::string Printable(const char* s, const OemNames* oem = nullptr);
// con_printf's format: %s, %d, %ld, %c and %% (with an optional '-' and
// width) worked out into *out, which is cleared first and keeps its room.
// Anything else is copied as written, and so is the rest of the format.
// The arguments of %s and %c are shown as AppendPrintable shows them.
void Format(const char* fmt, va_list ap, std::string* out, const OemNames* oem = nullptr);

}  // namespace conformat
