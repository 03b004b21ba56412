// The text of the console's calls: con_printf's format worked out, and
// control bytes shown as '?' (conformat.h).

#include "platform/term/conformat.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <string>

namespace {

constexpr int kMaxFieldWidth = 4096;  // %<n>s and the like

// The length of the UTF-8 sequence that begins at p; 0 when none does
// (overlong forms and surrogates are none).
size_t Utf8Length(const unsigned char* p) {
    unsigned char lo = 0x80, hi = 0xBF;
    size_t n;
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        n = 2;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        n = 3;
        if (p[0] == 0xE0) lo = 0xA0;
        if (p[0] == 0xED) hi = 0x9F;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        n = 4;
        if (p[0] == 0xF0) lo = 0x90;
        if (p[0] == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return n;
}

// Whether the UTF-8 sequence of n bytes at q is a format or bidirectional
// control, which makes a terminal show text other than it stands: U+200B
// to U+200F, U+202A to U+202E, U+2060 to U+206F, U+FEFF.
bool FormatControl(const unsigned char* q, size_t n) {
    if (n != 3) return false;
    if (q[0] == 0xEF) return q[1] == 0xBB && q[2] == 0xBF;
    if (q[0] != 0xE2) return false;
    if (q[1] == 0x80) return (q[2] >= 0x8B && q[2] <= 0x8F) || (q[2] >= 0xAA && q[2] <= 0xAE);
    return q[1] == 0x81 && q[2] >= 0xA0 && q[2] <= 0xAF;
}

// Whether a character decoded from a code page is shown as '?': none, a
// C0 or C1 control, DEL, the soft hyphen (a format control a terminal
// hides), or one of the format controls above.
bool MarkedPoint(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF;
}

// Appends a name's byte 0x80 to 0xFF as its character in the page.
void AppendOem(std::string& text, unsigned char b, const conformat::OemNames& oem) {
    uint32_t cp = (*oem.page)[b - 0x80];
    if (!oem.utf8 || MarkedPoint(cp)) {
        text += '?';
    } else if (cp < 0x800) {
        text += static_cast<char>(0xC0 | (cp >> 6));
        text += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        text += static_cast<char>(0xE0 | (cp >> 12));
        text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

namespace conformat {

// Appends an argument's text, control bytes shown as '?': those below 0x20,
// 0x7F, and the 8-bit ones (0x80 to 0x9F alone, or as UTF-8 C2 80 to C2
// 9F), which some terminals obey as CSI and the like; and one '?' for each
// format or bidirectional control, which would make a name read as another.
// Other UTF-8 and Latin-1 letters pass. With oem, a byte 0x80 to 0xFF is
// one character of its page, whatever bytes follow.
void AppendPrintable(std::string& text, const char* s, const OemNames* oem) {
    if (!s) s = "(null)";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    for (;;) {
        const unsigned char* q = p;
        while (*q >= 0x20 && *q < 0x7F) ++q;
        text.append(reinterpret_cast<const char*>(p), static_cast<size_t>(q - p));
        if (*q == 0) return;
        if (oem && *q >= 0x80) {
            AppendOem(text, *q, *oem);
            p = q + 1;
            continue;
        }
        size_t n = *q >= 0xA0 ? Utf8Length(q) : 0;
        if ((n == 2 && q[0] == 0xC2 && q[1] < 0xA0) || FormatControl(q, n)) {
            text += '?';
        } else if (n > 0) {
            text.append(reinterpret_cast<const char*>(q), n);
        } else {
            n = 1;
            text += *q < 0x20 || (*q >= 0x7F && *q < 0xA0) ? '?' : static_cast<char>(*q);
        }
        p = q + n;
    }
}

// An argument's text, with control bytes shown as '?'.
std::string Printable(const char* s, const OemNames* oem) {
    std::string r;
    AppendPrintable(r, s, oem);
    return r;
}

// Formats %s, %d, %ld, %c and %% (with an optional '-' and width). Anything
// else is printed as written, and so is the rest of the format after it,
// since the arguments it would take can no longer be told apart.
void Format(const char* fmt, va_list ap, std::string* out, const OemNames* oem) {
    std::string& text = *out;
    text.clear();
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') {
            const char* q = p;
            while (*q && *q != '%') ++q;
            text.append(p, static_cast<size_t>(q - p));
            p = q - 1;
            continue;
        }
        const char* start = p++;
        bool left = *p == '-';
        if (left) ++p;
        int width = 0;
        for (; *p >= '0' && *p <= '9'; ++p) width = std::min(width * 10 + (*p - '0'), kMaxFieldWidth);
        bool isLong = *p == 'l';
        if (isLong) ++p;
        std::string field;
        if (*p == '%' && p == start + 1) {
            field = "%";
        } else if (*p == 's' && !isLong && width == 0) {
            AppendPrintable(text, va_arg(ap, const char*), oem);
            continue;
        } else if (*p == 's' && !isLong) {
            field = Printable(va_arg(ap, const char*), oem);
        } else if (*p == 'd') {
            field = std::to_string(isLong ? va_arg(ap, long) : va_arg(ap, int));
        } else if (*p == 'c' && !isLong) {
            char c[2] = {static_cast<char>(va_arg(ap, int)), 0};
            field = Printable(c, oem);
        } else {
            text += start;
            return;
        }
        size_t pad = static_cast<size_t>(width) > field.size() ? width - field.size() : 0;
        if (left) text += field;
        text.append(pad, ' ');
        if (!left) text += field;
    }
}

}  // namespace conformat
