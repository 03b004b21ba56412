// The text the console shows for its calls' arguments: pure functions
// over strings, no output.
#pragma once

#include <cstdarg>
#include <string>

namespace conformat {

// Appends an argument's text, control bytes shown as '?' (and one '?' for
// each format or bidirectional control); other UTF-8 and Latin-1 letters
// pass. A null s is "(null)".
void AppendPrintable(std::string& text, const char* s);
// An argument's text, with control bytes shown as '?'.
std::string Printable(const char* s);
// con_printf's format: %s, %d, %ld, %c and %% (with an optional '-' and
// width) worked out into *out, which is cleared first and keeps its room.
// Anything else is copied as written, and so is the rest of the format.
void Format(const char* fmt, va_list ap, std::string* out);

}  // namespace conformat
