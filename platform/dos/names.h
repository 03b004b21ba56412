// Pure rules of DOS names: 8.3 validity, the aliases of host names, mask
// matching, the attribute-mask rule. No system calls.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dosnames {

// Upper-cases the ASCII letters a to z; every other byte stays as it is.
std::string UpperAscii(std::string s);
void UpperAsciiInPlace(char* s);
// Case-insensitive comparison of ASCII letters; other bytes compare exactly.
bool EqualNoCase(const std::string& a, const std::string& b);

// A valid 8.3 name: base of 1 to 8, optional "." and extension of 1 to 3,
// only A-Z 0-9 ! # $ % & ' ( ) - @ ^ _ ` { } ~. Case matters: pass it upper-cased.
bool IsValid83(const std::string& name);

// The DOS names of one directory's host names, in the order given. Names
// are worked through in byte order: first every name valid once upper-cased
// (unless an earlier one took it), then Windows-style aliases (BASE~N.EXT,
// lowest free N).
std::vector<std::string> AssignDosNames(const std::vector<std::string>& hostNames);
// A DOS name as AssignDosNames gives it, zero-terminated and zero-padded,
// so that memcmp orders two of them as strcmp does. 15 characters hold an
// alias with any N a directory of fewer than 2^32 names can reach.
using DosName = std::array<char, 16>;
// The same, without a string per name: (*dos)[i] is the DOS name of
// hostNames[i], and *byDos, when asked for, every index in the order of
// the DOS names. A directory of valid 8.3 names that do not clash (the
// common case) costs one pass and one sort.
// room, when given, is the caller's room for the work, kept from one
// directory to the next so that it is made once.
struct AliasRoom;
AliasRoom* NewAliasRoom();
struct AliasRoomFree {
    void operator()(AliasRoom* room) const;
};
void AssignDosNames(const std::vector<std::string_view>& hostNames, std::vector<DosName>* dos,
                    std::vector<uint32_t>* byDos = nullptr, AliasRoom* room = nullptr);
// The alias BASE~N.EXT of a host name for one N (from 1), as AssignDosNames
// forms it.
std::string AliasOf(const std::string& hostName, unsigned long n);

// Whether the last component of a search mask has a "*" or "?".
bool HasWildcards(const std::string& mask);
// DOS matching of a name against a mask component, as an 8-plus-3 pattern:
// "*" fills the rest of its field with "?", what follows it in that field is
// dropped, "?" matches any character including the padding blank.
bool MaskMatches(const std::string& mask, const std::string& dosName);

// A name or a mask as the 11 characters of its 8-plus-3 fields, for
// matching many names against one mask.
using Fcb = std::array<char, 11>;
Fcb MaskFcb(const std::string& mask);
Fcb NameFcb(const std::string& dosName);
Fcb NameFcb(const char* dosName);
// The same for a name as AssignDosNames gives it.
Fcb NameFcb(const DosName& dosName);
bool FcbMatches(const Fcb& pattern, const Fcb& name);

// A search lists an entry only if each of its hidden, system and directory
// attributes is also in the attribute mask.
bool AttrListed(uint8_t attrib, uint8_t attrmask);

}  // namespace dosnames
