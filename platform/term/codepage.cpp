// The OEM code pages' tables (codepages.inc, made by
// scripts/gen_codepages.py) and the locale's character set.

#include "platform/term/codepage.h"

#include <cstring>

namespace codepage {

namespace {

#include "platform/term/codepages.inc"

static_assert(kCp437[0x82 - 0x80] == 0x00E9, "cp437 0x82 is e acute");
static_assert(kCp1252[0x81 - 0x80] == 0, "cp1252 leaves 0x81 undefined");

struct Page {
    int number;
    const CodeUpper* table;
};
constexpr std::array<Page, 5> kPages = {{
    {437, &kCp437},
    {850, &kCp850},
    {852, &kCp852},
    {866, &kCp866},
    {1252, &kCp1252},
}};

// ASCII lower case of c.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

const char kKnownPages[] = "437, 850, 852, 866, 1252";

const CodeUpper* Find(int page) {
    for (const Page& p : kPages)
        if (p.number == page) return p.table;
    return nullptr;
}

// Only digits, no sign or blank, at most 5 of them.
int Parse(const char* word) {
    if (!word || !*word) return 0;
    int n = 0;
    for (const char* p = word; *p; ++p) {
        if (*p < '0' || *p > '9' || p - word >= 5) return 0;
        n = n * 10 + (*p - '0');
    }
    return Find(n) ? n : 0;
}

// The character set is what follows the '.' of language_territory.codeset
// (before any '@modifier'): "UTF-8" or "utf8" in any letter case.
bool Utf8Locale(const char* lcAll, const char* lcCtype, const char* lang) {
    const char* name = nullptr;
    for (const char* v : {lcAll, lcCtype, lang}) {
        if (v && *v) {
            name = v;
            break;
        }
    }
    if (!name) return false;
    const char* dot = std::strchr(name, '.');
    if (!dot) return false;
    char set[8] = {};
    size_t n = 0;
    for (const char* p = dot + 1; *p && *p != '@'; ++p) {
        if (*p == '-') continue;
        if (n == 5) return false;
        set[n++] = Lower(*p);
    }
    return std::strcmp(set, "utf8") == 0;
}

}  // namespace codepage
