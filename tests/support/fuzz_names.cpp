#include "tests/support/fuzz_names.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "driver/driver.h"
#include "platform/dos.h"
#include "platform/dos/names.h"
#include "platform/fat/dirent.h"
#include "platform/test/fake.h"
#include "repair/repair.h"

namespace {

// A buffer of exactly the size a function is promised, with guard bytes
// after it that nothing may write.
constexpr size_t kGuard = 16;
constexpr char kGuardByte = '\x5A';

struct Guarded {
    std::vector<char> bytes;
    size_t size;
    explicit Guarded(size_t n) : bytes(n + kGuard, kGuardByte), size(n) {}
    char* data() { return bytes.data(); }
    bool Intact() const {
        return std::all_of(bytes.begin() + static_cast<long>(size), bytes.end(),
                           [](char c) { return c == kGuardByte; });
    }
    // The length of the string in the buffer, or size when it has no terminator there.
    size_t Length() const {
        const void* z = std::memchr(bytes.data(), 0, size);
        return z ? static_cast<size_t>(static_cast<const char*>(z) - bytes.data()) : size;
    }
};

bool Fail(std::string* why, const std::string& rule, const std::string& input) {
    if (why) {
        std::string shown;
        for (unsigned char c : input.substr(0, 120))
            shown += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : "\\x" + std::to_string(c);
        *why = rule + " (input \"" + shown + "\", " + std::to_string(input.size()) + " bytes)";
    }
    return false;
}

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The buffer holds a terminated string that fits it, and nothing was
// written past it.
bool Bounded(const Guarded& g) { return g.Intact() && g.Length() < g.size; }

bool CheckQuarantine(const std::string& p, std::string* why) {
    Guarded q(kQuarantineMax + 1);
    const int rc = QuarantineName(p.c_str(), q.data());
    if (!q.Intact()) return Fail(why, "QuarantineName wrote past its buffer", p);
    if (rc < -1 || rc > 1) return Fail(why, "QuarantineName gave " + std::to_string(rc), p);
    const std::string up = Upper(p);
    const size_t slash = up.rfind('\\');
    size_t dot = up.rfind('.');
    if (dot != std::string::npos && slash != std::string::npos && slash > dot) dot = std::string::npos;
    // A path longer than any name is refused before its extension is read.
    const bool fits = p.size() <= kQuarantineMax;
    const bool quarantined = fits && dot != std::string::npos && dot + 1 < up.size() && up[dot + 1] == 'V';
    if ((rc == 1) != quarantined) return Fail(why, "QuarantineName's already-quarantined answer", p);
    if (!fits && rc != -1) return Fail(why, "QuarantineName formed a name from a path too long", p);
    if (rc == 0) {
        if (!Bounded(q)) return Fail(why, "QuarantineName's name is not terminated in its buffer", p);
        const size_t keep = dot == std::string::npos ? up.size() : dot + 1;
        if (std::string(q.data()).compare(0, keep, up, 0, keep) != 0)
            return Fail(why, "QuarantineName changed the path before the extension", p);
    }
    // A path of up to 75 characters always has a name of the series.
    if (rc == -1 && p.size() <= 75) return Fail(why, "QuarantineName refused a path of 75 characters or fewer", p);
    for (int n : {0, 9}) {
        Guarded s(kQuarantineMax + 1);
        const int src = QuarantineSeriesName(p.c_str(), n, s.data());
        if (!s.Intact()) return Fail(why, "QuarantineSeriesName wrote past its buffer", p);
        if ((src == 1) != quarantined) return Fail(why, "QuarantineSeriesName's already-quarantined answer", p);
        if (src == 0) {
            const std::string got = Bounded(s) ? std::string(s.data()) : std::string();
            const std::string tail = std::string(".VX") + static_cast<char>('0' + n);
            if (got.size() < 4 || got.compare(got.size() - 4, 4, tail) != 0)
                return Fail(why, "QuarantineSeriesName's name does not end in " + tail, p);
        }
        if (src == -1 && p.size() <= 75) return Fail(why, "QuarantineSeriesName refused a short path", p);
    }
    return true;
}

bool CheckSplitMerge(const std::string& p, const std::vector<std::string>& parts, std::string* why) {
    Guarded drive(MAXDRIVE), dir(MAXDIR), name(MAXFILE), ext(MAXEXT);
    dos_fnsplit(p.c_str(), drive.data(), dir.data(), name.data(), ext.data());
    for (const Guarded* g : {&drive, &dir, &name, &ext})
        if (!Bounded(*g)) return Fail(why, "dos_fnsplit overran a part", p);
    Guarded path(MAXPATH);
    dos_fnmerge(path.data(), drive.data(), dir.data(), name.data(), ext.data());
    if (!Bounded(path)) return Fail(why, "dos_fnmerge overran the path", p);
    // Parts of any length, and the path itself as one of them.
    auto part = [&parts](size_t i) { return i < parts.size() ? parts[i].c_str() : nullptr; };
    Guarded joined(MAXPATH);
    dos_fnmerge(joined.data(), part(0), part(1), part(2), part(3));
    if (!Bounded(joined)) return Fail(why, "dos_fnmerge overran the path with long parts", p);
    dos_fnmerge(joined.data(), part(0), joined.data(), part(2), joined.data());
    if (!Bounded(joined)) return Fail(why, "dos_fnmerge overran the path joining itself", p);
    return true;
}

bool CheckDosNames(const std::string& p, const std::vector<std::string>& all, std::string* why) {
    dosnames::IsValid83(p);
    if (!all.empty()) {
        dosnames::MaskMatches(p, all.back());
        dosnames::FcbMatches(dosnames::MaskFcb(p), dosnames::NameFcb(all.back()));
        dosnames::FcbMatches(dosnames::MaskFcb(all.back()), dosnames::NameFcb(p.c_str()));
    }
    for (unsigned long n : {1ul, 9ul, 4294967295ul, ~0ul}) {
        const std::string alias = dosnames::AliasOf(p, n);
        if (alias.size() > 15) return Fail(why, "AliasOf is longer than a DOS name holds", p);
    }
    std::vector<std::string_view> host(all.begin(), all.end());
    std::vector<dosnames::DosName> dos;
    std::vector<uint32_t> order;
    dosnames::AssignDosNames(host, &dos, &order);
    if (dos.size() != host.size() || order.size() != host.size())
        return Fail(why, "AssignDosNames gave a name for each host name", p);
    for (const auto& d : dos)
        if (std::memchr(d.data(), 0, d.size()) == nullptr)
            return Fail(why, "AssignDosNames gave a name without its terminator", p);
    return true;
}

bool CheckEntryNames(const uint8_t* data, size_t size, const std::string& p, std::string* why) {
    uint8_t e[32] = {};
    std::memcpy(e, data, std::min<size_t>(size, sizeof e));
    Guarded shown(11);
    dirent_shown_name11(e, shown.data());
    if (!shown.Intact()) return Fail(why, "dirent_shown_name11 wrote past its 11 bytes", p);
    if (dirent_name(e).size() > 12) return Fail(why, "dirent_name is longer than 8.3", p);
    Guarded n11(11);
    const bool valid = dirent_name11(p, reinterpret_cast<uint8_t*>(n11.data()));
    if (!n11.Intact()) return Fail(why, "dirent_name11 wrote past its 11 bytes", p);
    if (valid) {
        // A valid name stored is shown as itself.
        uint8_t stored[32] = {};
        std::memcpy(stored, n11.data(), 11);
        if (dirent_name(stored) != p) return Fail(why, "a stored 8.3 name is not shown as itself", p);
    }
    Guarded renamed(11);
    dirent_new_name11(p, e, reinterpret_cast<uint8_t*>(renamed.data()));
    if (!renamed.Intact()) return Fail(why, "dirent_new_name11 wrote past its 11 bytes", p);
    return true;
}

bool CheckDriveNames(const std::string& p, std::string* why) {
    Guarded t(MAXPATH);
    const int rc = dos_truename(p.c_str(), t.data());
    if (!Bounded(t)) return Fail(why, "dos_truename overran its MAXPATH buffer", p);
    if (rc == -2 && t.data()[0] != 0) return Fail(why, "dos_truename left a name that does not fit", p);
    Guarded mask(MAXPATH);
    if (BuildScanMask(p.c_str(), mask.data()) == 1 && !Bounded(mask))
        return Fail(why, "BuildScanMask overran its MAXPATH buffer", p);
    if (!mask.Intact()) return Fail(why, "BuildScanMask wrote past its MAXPATH buffer", p);
    // The resolution that also answers for the directory below: the same
    // DOS form, and for a mask that goes on below it the answer a
    // resolution of that mask gives.
    Guarded o(MAXPATH);
    int inside = 7;
    const int orc = dos_truename_inside(p.c_str(), o.data(), &inside);
    if (!Bounded(o)) return Fail(why, "dos_truename_inside overran its MAXPATH buffer", p);
    if (orc != rc || std::strcmp(o.data(), t.data()) != 0)
        return Fail(why, "dos_truename_inside gave another DOS form than dos_truename", p);
    if (inside < -1 || inside > 1) return Fail(why, "dos_truename_inside gave no answer for the directory below", p);
    Guarded below(MAXPATH), again(MAXPATH);
    if (orc != -2 && BuildScanMask(o.data(), below.data()) == 1 && std::strlen(below.data()) > std::strlen(o.data()) &&
        dos_truename(below.data(), again.data()) != inside)
        return Fail(why, "dos_truename_inside answers otherwise than a resolution of the mask below", p);
    Guarded h(MAXPATH), l(MAXPATH);
    dos_hostname(p.c_str(), h.data(), h.size);
    dos_longname(p.c_str(), l.data(), l.size);
    if (!h.Intact() || !l.Intact()) return Fail(why, "dos_hostname or dos_longname wrote past their size", p);
    return true;
}

}  // namespace

bool CheckNamesInput(const uint8_t* data, size_t size, std::string* why) {
    std::vector<std::string> pieces;
    const char* s = reinterpret_cast<const char*>(data);
    for (size_t at = 0; at <= size && pieces.size() < 8;) {
        const void* z = std::memchr(s + at, 0, size - at);
        const size_t end = z ? static_cast<size_t>(static_cast<const char*>(z) - s) : size;
        pieces.emplace_back(s + at, end - at);
        at = end + 1;
    }
    const std::string& p = pieces[0];
    std::vector<std::string> parts(pieces.begin() + 1, pieces.end());
    dos_use_fake();
    fake_mkdir("/GAMES");
    fake_write("/GAMES/PLAY.EXE", {1, 2, 3});
    return CheckQuarantine(p, why) && CheckSplitMerge(p, parts, why) && CheckDosNames(p, pieces, why) &&
           CheckEntryNames(data, size, p, why) && CheckDriveNames(p, why);
}

namespace zwtest {

std::vector<NamesSeed> NamesSeeds() {
    auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    auto path = [](size_t len, const std::string& tail) {
        return "C:\\" + std::string(len - 3 - tail.size(), 'A') + tail;
    };
    const std::string z(1, '\0');
    return {
        {"play_exe", bytes("C:\\GAMES\\PLAY.EXE")},
        {"no_extension", bytes("C:\\TOOLS\\RUNME")},
        {"dot_in_directory", bytes("C:\\MY.DIR\\RUNME")},
        {"already_v", bytes("C:\\Q\\play.vxe")},
        {"empty_extension_79", bytes(path(79, "."))},
        {"empty_extension_78", bytes(path(78, "."))},
        {"no_extension_75", bytes(path(75, ""))},
        {"no_extension_76", bytes(path(76, ""))},
        {"one_letter_extension_79", bytes(path(79, ".E"))},
        {"path_80", bytes(path(80, ".EXE"))},
        {"long_parts",
         bytes("C:" + z + std::string(100, 'D') + z + std::string(20, 'N') + z + "." + std::string(10, 'X'))},
        {"host_names",
         bytes("Pinball game.exe" + z + "PINBAL~1.EXE" + z + "pinball.exe" + z + "a.b.c" + z + "....." + z +
               "\xE5"
               "ABC.EXE")},
        {"entry_bytes", std::vector<uint8_t>{'P', 'I', 'N', 'B', 'A', 'L', 'L', ' ', 'E', 'X', 'E', 0x20, 0, 0, 0, 0}},
        {"truename", bytes("c:/games/play.exe/../" + std::string(90, 'x'))},
    };
}

}  // namespace zwtest
