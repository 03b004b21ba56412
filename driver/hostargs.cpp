#include "driver/hostargs.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Whole-word comparison, the letters a to z in any case.
bool Same(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 32) : *a;
        char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 32) : *b;
        if (x != y) return false;
    }
    // Equal only if both words ended together: "/REP" against "/REPAIR" stops with the end of one
    // facing an "A" in the other.
    return *a == *b;
}

// The value of "--name=VALUE" when w is that option, else nullptr.
const char* Joined(const char* w, const char* name) {
    size_t n = std::strlen(name);
    // The length test comes first so that w[n] lies inside the word. For "--image=a.img", n is 7
    // and the value starts at offset 8; "--image=" gives an empty string, not nullptr, so the
    // caller can still report the missing value.
    if (std::strlen(w) <= n || w[n] != '=' || !Same(std::string(w, n).c_str(), name)) return nullptr;
    return w + n + 1;
}

int Fail(RUN_PLAN* out, const std::string& line) {
    out->error = "zapworm: " + line;
    out->mode = RUN_REFUSED;
    return -1;
}

// Reads a code page number, the plain digits alone; 0 when it is none that
// we know.
int CodePage(const char* v) {
    if (*v < '1' || *v > '9') return 0;  // no sign, space or leading zero
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (*end || n > 65535 || !CodePageKnown(static_cast<int>(n))) return 0;
    return static_cast<int>(n);
}

// Whether the options that keep or preview a repair fit the rest of the
// command line: 0, or -1 with the line. Help and the version go first.
int Fits(RUN_PLAN* out) {
    const bool repair = out->repair;
    if (out->help || out->version || out->dosHelp) return 0;
    const bool disks = !out->images.empty();
    if (out->forcePartial && (out->restore.empty() || !disks))
        return Fail(out, "--force-partial goes with --restore FILE -i DISK: it puts back what it can of a disk");
    if (!out->restore.empty()) {
        if (repair || out->dryRun || !out->backup.empty() || !out->undo.empty())
            return Fail(out,
                        "--restore puts back what a repair changed: give it without /REPAIR, --dry-run, "
                        "--backup or --undo");
        if (out->repairReadOnly)
            return Fail(out, "--restore puts back what a repair changed: give it without --repair-read-only");
        if (out->list || (!out->targets.empty() && disks))
            return Fail(out, "--restore takes no path with -i: it puts back the sectors the undo file names");
        return 0;
    }
    if (out->dryRun && !out->backup.empty())
        return Fail(out, "--dry-run changes nothing: --backup is for the repair itself");
    if (out->dryRun && !out->undo.empty())
        return Fail(out, "--dry-run changes nothing: --undo is for the repair itself");
    if (out->list) return 0;
    if (out->dryRun && !repair) return Fail(out, "--dry-run shows what a repair would do: give /REPAIR too");
    if (out->repairReadOnly && !repair) return Fail(out, "--repair-read-only is for a repair: give /REPAIR too");
    if (!out->backup.empty() && !repair) return Fail(out, "--backup keeps what a repair changes: give /REPAIR too");
    if (!out->undo.empty() && !repair) return Fail(out, "--undo keeps what a repair changes: give /REPAIR too");
    if (!out->backup.empty() && disks)
        return Fail(out, "--backup keeps the files of a host tree; on a disk, --undo FILE keeps its old sectors");
    if (!out->undo.empty() && !disks)
        return Fail(out, "--undo keeps the old sectors of a disk; on a host tree, --backup DIR keeps its files");
    return 0;
}

// Reads a size: a whole number of bytes, or of K, M or G (1024, 1024^2,
// 1024^3) in either case, at most most. false for anything else.
bool Size(const char* v, uint64_t* out, uint64_t most = kReadAheadMost) {
    uint64_t n = 0;
    const char* p = v;
    for (; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + static_cast<uint64_t>(*p - '0');
        if (n > most) return false;
    }
    if (p == v) return false;
    unsigned shift = 0;
    if (*p) {
        const char u = static_cast<char>(*p & ~0x20);
        shift = u == 'K' ? 10 : u == 'M' ? 20 : u == 'G' ? 30 : 0;
        if (!shift || p[1]) return false;
    }
    if (n > most >> shift) return false;
    *out = n << shift;
    return true;
}

// The option of an archive's size limit that w is ("--max-member", its
// value joined in *v when given as --max-member=SIZE), or null.
const char* SizeLimit(const char* w, const char** v) {
    for (const char* name : {"--max-member", "--max-unpacked", "--max-memory"}) {
        if (Same(w, name)) return name;
        if ((*v = Joined(w, name))) return name;
    }
    return nullptr;
}

// The most the archive limits take: a size of 1T, a million members times
// a thousand, and kArcDepthMost levels.
constexpr uint64_t kArcSizeMost = uint64_t{1} << 40;
constexpr uint64_t kArcMembersMost = 1000000000;

// What a command line that fits asks for, in the order the run takes its
// words up: help before everything, a restore, the list, the version, the
// DOS usage, the usage for no word, then a scan. A restore with --version
// or --list is not one; --list without a disk, and no target at all, are
// refused (RUN_REFUSED_REPORTED).
RUN_MODE Mode(const RUN_PLAN& plan, bool noWord) {
    if (plan.help) return RUN_HELP;
    if (!plan.restore.empty() && !plan.version && !plan.list) return RUN_RESTORE;
    if (plan.list) return plan.images.empty() ? RUN_REFUSED_REPORTED : RUN_LIST;
    if (plan.dosHelp) return RUN_DOS_USAGE;
    if (plan.version) return RUN_VERSION;
    if (noWord) return RUN_USAGE;
    if (plan.targets.empty() && plan.images.empty()) return RUN_REFUSED_REPORTED;
    return plan.images.empty() ? RUN_SCAN_HOST : RUN_SCAN_DISKS;
}

}  // namespace

bool CodePageKnown(int codepage) {
    // The error lines for --codepage spell out the same list, so a page added here must be added
    // there too.
    for (int known : {437, 850, 852, 866, 1252})
        if (codepage == known) return true;
    return false;
}

int ParseHostArgs(int argc, const char* const* argv, RUN_PLAN* out) {
    *out = RUN_PLAN{};
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        const char* v = nullptr;
        if (!*w) return Fail(out, "an empty word names no path (try --help)");
        if (optionsEnd || (w[0] != '-' && w[0] != '/')) {
            out->targets.push_back(w);
        } else if (w[0] == '/') {
            // The DOS switches, compared whole; any other word is a path.
            if (Same(w, "/REPAIR") || Same(w, "/ECHOOFF") || Same(w, "/?"))
                out->switches.push_back(w);
            else
                out->targets.push_back(w);
        } else if (std::strcmp(w, "--") == 0) {
            optionsEnd = true;
        } else if (Same(w, "-i") || Same(w, "--image")) {
            if (i + 1 >= argc || !*argv[i + 1]) return Fail(out, "-i needs the image or device to scan");
            out->images.push_back(argv[++i]);
        } else if ((v = Joined(w, "--image"))) {
            if (!*v) return Fail(out, "-i needs the image or device to scan");
            out->images.push_back(v);
        } else if (Same(w, "--codepage") || (v = Joined(w, "--codepage"))) {
            if (!v) {
                if (i + 1 >= argc) return Fail(out, "--codepage needs a code page (437, 850, 852, 866, 1252)");
                v = argv[++i];
            }
            out->codepage = CodePage(v);
            if (!out->codepage)
                return Fail(out, std::string("--codepage ") + v +
                                     ": not a code page this tool knows (437, 850, 852, 866, 1252)");
        } else if (Same(w, "--read-ahead") || (v = Joined(w, "--read-ahead"))) {
            if (!v) v = i + 1 < argc ? argv[++i] : "";
            if (!*v) return Fail(out, "--read-ahead needs a size (bytes, or with K, M or G; 0 for none)");
            if (!Size(v, &out->readAhead))
                return Fail(out,
                            std::string("--read-ahead ") + v + ": not a size (bytes, or with K, M or G; at most 1G)");
        } else if (const char* name = SizeLimit(w, &v)) {
            if (!v) v = i + 1 < argc ? argv[++i] : "";
            uint64_t n = 0;
            if (!*v) return Fail(out, std::string(name) + " needs a size (bytes, or with K, M or G)");
            if (!Size(v, &n, kArcSizeMost) || n == 0)
                return Fail(out, std::string(name) + " " + v + ": not a size (bytes, or with K, M or G; 1 to 1024G)");
            (std::strcmp(name, "--max-member") == 0     ? out->maxMember
             : std::strcmp(name, "--max-unpacked") == 0 ? out->maxUnpacked
                                                        : out->maxMemory) = n;
        } else if (Same(w, "--max-members") || (v = Joined(w, "--max-members")) || Same(w, "--max-depth") ||
                   (v = Joined(w, "--max-depth"))) {
            const bool members = Same(w, "--max-members") || Joined(w, "--max-members");
            const char* option = members ? "--max-members" : "--max-depth";
            const uint64_t most = members ? kArcMembersMost : static_cast<uint64_t>(kArcDepthMost);
            if (!v) v = i + 1 < argc ? argv[++i] : "";
            uint64_t n = 0;
            bool digits = *v != 0;
            for (const char* p = v; *p && digits; ++p) {
                digits = *p >= '0' && *p <= '9';
                n = n * 10 + static_cast<uint64_t>(*p - '0');
                if (n > most) digits = false;
            }
            if (!digits || n == 0)
                return Fail(out, std::string(option) + " " + v + ": not a number from 1 to " + std::to_string(most));
            if (members)
                out->maxMembers = n;
            else
                out->maxDepth = static_cast<int>(n);
        } else if (Same(w, "--report") || (v = Joined(w, "--report"))) {
            if (!v) v = i + 1 < argc ? argv[++i] : "";
            if (!*v) return Fail(out, "--report needs a file (- for the standard output)");
            out->report = v;
        } else if (Same(w, "--backup") || (v = Joined(w, "--backup"))) {
            if (!v) v = i + 1 < argc ? argv[++i] : "";
            if (!*v) return Fail(out, "--backup needs a folder to keep the files in");
            out->backup = v;
        } else if (Same(w, "--undo") || (v = Joined(w, "--undo"))) {
            if (!v) v = i + 1 < argc ? argv[++i] : "";
            if (!*v) return Fail(out, "--undo needs a file to keep the old sectors in");
            out->undo = v;
        } else if (Same(w, "--restore") || (v = Joined(w, "--restore"))) {
            if (!v) v = i + 1 < argc ? argv[++i] : "";
            if (!*v) return Fail(out, "--restore needs the backup folder or the undo file");
            out->restore = v;
        } else if (Same(w, "--repair-read-only")) {
            out->repairReadOnly = true;
        } else if (Same(w, "--force-partial")) {
            out->forcePartial = true;
        } else if (Same(w, "--dry-run")) {
            out->dryRun = true;
        } else if (Same(w, "-l") || Same(w, "--list")) {
            out->list = true;
        } else if (Same(w, "--repair")) {
            out->switches.push_back("/REPAIR");
        } else if (Same(w, "--allow-backing")) {
            out->allowBacking = true;
        } else if (Same(w, "--help") || Same(w, "-h")) {
            out->help = true;
        } else if (Same(w, "--version")) {
            out->version = true;
        } else {
            return Fail(out, std::string("unknown option ") + w + " (try --help)");
        }
    }
    for (const std::string& s : out->switches) {
        out->repair |= Same(s.c_str(), "/REPAIR");
        out->dosHelp |= s == "/?";
    }
    if (Fits(out) != 0) return -1;
    out->mode = Mode(*out, argc == 1);
    if (out->mode == RUN_REFUSED_REPORTED)
        out->error = out->list ? "zapworm: --list needs a disk: -i DISK (try --help)"
                               : "zapworm: nothing to scan: name a path, or a disk with -i (try --help)";
    return 0;
}
