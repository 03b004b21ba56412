#include "driver/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/dos.h"
#include "platform/hash/sha256.h"
#include "platform/term/codepage.h"

namespace {

using json = nlohmann::ordered_json;

// Writes one record as one line; invalid UTF-8 of a host name becomes U+FFFD.
void Put(REPORT& w, const json& rec) {
    if (w.fd < 0) return;
    std::string line = rec.dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0 && !w.failed) {
        ssize_t n = write(w.fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            w.failed = true;
        else
            p += n, left -= static_cast<size_t>(n);
    }
}

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The small letter of a capital of the code pages a disk is read in
// (Latin, Greek, Cyrillic); any other character as it is.
uint32_t Lower(uint32_t c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
        (c >= 0x410 && c <= 0x42F))
        return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c == 0x178) return 0xFF;
    // Latin Extended-A pairs its letters capital first, on even code points
    // but for the two runs that start on odd ones.
    const bool odd = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (c >= 0x100 && c <= 0x17F && c != 0x138 && c != 0x149 && c != 0x17F && (c % 2 == 1) == odd) return c + 1;
    return c;
}

// A name as UTF-8: on a disk image its bytes are characters of the code
// page (U+FFFD where the page has none), with the base before the dot or
// the extension after it in small letters as lower asks (DOS_LOWER_BASE,
// DOS_LOWER_EXT); on the host it is kept as it is.
std::string Name(const REPORT& w, const char* s, int lower = 0) {
    if (!w.page || w.disk.empty()) return s;
    std::string out;
    bool ext = false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        ext |= *p == '.';
        uint32_t cp = *p < 0x80 ? *p : (*w.page)[*p - 0x80];
        if (lower & (ext ? DOS_LOWER_EXT : DOS_LOWER_BASE)) cp = Lower(cp);
        AppendUtf8(out, cp ? cp : 0xFFFD);
    }
    return out;
}

// The letter of the drive a DOS path is on, in upper case; 0 when none.
char DriveOf(const char* path) {
    char letter = path[0] && path[1] == ':' ? path[0] : dos_getdrive();
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
    return letter;
}

// The disk and drive of a record, into rec: null for the host tree and for
// no drive.
void Place(json& rec, const std::string& disk, char letter) {
    rec["disk"] = disk.empty() ? json(nullptr) : json(disk);
    rec["drive"] = letter ? json(std::string(1, letter) + ":") : json(nullptr);
}

// A size and SHA-256 of a file record, into rec: both null when they could
// not be read.
void PutHash(json& rec, const char* size, const char* sha, bool hashed, int64_t bytes, const std::string& hex) {
    rec[size] = hashed ? json(bytes) : json(nullptr);
    rec[sha] = hashed ? json(hex) : json(nullptr);
}

// The size and SHA-256 of the file open on handle h, read through the
// drive from its start, into *bytes and *hex; false when they cannot be read.
bool HashOpen(int h, int64_t* bytes, std::string* hex) {
    if (h < 0 || dos_lseek(h, 0, DOS_SEEK_SET) != 0) return false;
    SHA256_CTX c;
    sha256_init(&c);
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[65536]);
    int64_t total = 0;
    int32_t n = 0;
    while (buf && (n = dos_read(h, buf.get(), 65536)) > 0) {
        sha256_update(&c, buf.get(), static_cast<size_t>(n));
        total += n;
    }
    if (!buf || n < 0) return false;
    *bytes = total;
    *hex = sha256_hex(&c);
    return true;
}

// The same of the file at path, by a peek: an open that leaves the name
// standing for the file it stood for, so that nothing the run does after
// it reaches another file by that name.
void Hash(json& rec, const char* size, const char* sha, const std::string& path) {
    int h = path.empty() ? -1 : dos_open_peek(path.c_str());
    int64_t bytes = 0;
    std::string hex;
    const bool hashed = HashOpen(h, &bytes, &hex);
    if (h >= 0) dos_close(h);
    PutHash(rec, size, sha, hashed, bytes, hex);
}

// The name a user knows the file by: its host path, or on a disk image
// its stored names from the drive down, as the systems that write and honour
// long names and the NT case marks show them.
std::string KnownName(const REPORT& w, const char* path) {
    char out[4096];
    if (w.disk.empty()) return dos_hostname(path, out, sizeof out) == 0 ? std::string(out) : Name(w, path);
    // Each component by its long name where it has one, else its 8.3 name
    // in the case its entry marks.
    std::string known;
    std::string prefix;
    const char* p = path;
    if (p[0] && p[1] == ':') {
        known.assign(p, 2);
        prefix.assign(p, 2);
        p += 2;
    }
    while (*p) {
        const char* end = std::strchr(p, '\\');
        size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        prefix.append(p, len);
        std::string part(p, len);
        if (len > 0 && part != "." && part != ".." && dos_longname(prefix.c_str(), out, sizeof out) == 0)
            known += out;
        else
            known += Name(w, part.c_str(),
                          len > 0 && part != "." && part != ".." ? std::max(0, dos_namecase(prefix.c_str())) : 0);
        if (!end) break;
        known += '\\';
        prefix += '\\';
        p = end + 1;
    }
    return known;
}

// A member's path as the archive gives it in UTF-8, or as stored.
std::string MemberName(const REPORT& w, const ARC_FIND& m) {
    return m.pathUtf8[0] ? std::string(m.pathUtf8) : Name(w, m.path);
}

// Where a member lies: the file that holds the outermost archive, the
// members that are archives on the way (outermost first), and the member
// itself with its method and size.
void ArchivePlace(const REPORT& w, const MEMBER_PLACE& p, REPORT_FILE* f) {
    f->chain = {KnownName(w, p.Outer)};
    for (int16_t i = 0; i < p.Count; i++) {
        f->formats.emplace_back(p.Levels[i]->format);
        if (i + 1 < p.Count) f->chain.push_back(MemberName(w, *p.Levels[i]));
    }
    const ARC_FIND& m = *p.Levels[p.Count - 1];
    f->memberPath = MemberName(w, m);
    f->method = m.method;
    f->memberSize = m.size;
}

void OnVerdict(void* Context, const char* FileName, const char* VirName, int FileHandle, const MEMBER_PLACE* Place) {
    REPORT& w = *static_cast<REPORT*>(Context);
    REPORT_FILE& f = w.file;
    f = REPORT_FILE{};
    f.open = true;
    f.path = FileName;
    f.disk = w.disk;
    f.drive = DriveOf(FileName);
    f.shownPath = Name(w, FileName);
    if (Place && Place->Count > 0) {
        f.member = true;
        f.held = Place->Editing;
        ArchivePlace(w, *Place, &f);
        // Joined as the screen joins them; a CD image's drive holds its files.
        f.name = f.chain[0];
        for (size_t i = 1; i < f.chain.size(); i++) f.name += (i == 1 && Place->OnCd ? "\\" : ">") + f.chain[i];
        f.name += (f.chain.size() == 1 && Place->OnCd ? "\\" : ">") + f.memberPath;
    } else {
        f.name = KnownName(w, FileName);
    }
    f.verdict = VirName;
    f.hashed = HashOpen(FileHandle, &f.sizeBefore, &f.shaBefore);
}

void OnOutcome(void* Context, OUTCOME Outcome, const char* NewName) {
    REPORT& w = *static_cast<REPORT*>(Context);
    REPORT_FILE& f = w.file;
    if (!f.open) return;
    const OUTCOME_WORDS& Words = OutcomeWords(Outcome);
    f.steps.push_back(Outcome);
    // The new name as the directory now holds it (the drive makes new names
    // in upper case), as the screen shows it.
    char dos[MAXPATH];
    if (NewName && Words.Kind != KIND_IN_ARCHIVE) f.newPath = dos_truename(NewName, dos) == 0 ? dos : NewName;
    if (Words.Kind == KIND_IN_ARCHIVE && NewName) {
        f.reason = std::string("inside ") + NewName;
        f.newPath.clear();
    } else if (Words.Reason[0]) {
        f.reason = Words.Reason;
    }
    if (Words.Kind == KIND_GONE) {
        f.gone = true;
        w.deleted++;
    } else if (Words.Kind == KIND_QUARANTINED) {
        w.quarantined++;
        f.quarantined = true;
    }
}

// A file's record, as its scan ended.
void PutFile(REPORT& w, const REPORT_FILE& f, int16_t Repair) {
    // The action is what became of the file: its last step but those on
    // its attributes, which a repair of a read-only program has around it.
    OUTCOME action = f.steps.back();
    for (auto it = f.steps.rbegin(); it != f.steps.rend(); ++it)
        if (OutcomeWords(*it).Kind != KIND_ATTRIBUTES) {
            action = *it;
            break;
        }
    json rec;
    rec["type"] = "file";
    Place(rec, f.disk, f.drive);
    rec["path"] = f.shownPath;
    rec["name"] = f.name;
    rec["verdict"] = f.verdict;
    PutHash(rec, "size_before", "sha256_before", f.hashed, f.sizeBefore, f.shaBefore);
    json steps = json::array();
    for (OUTCOME step : f.steps) steps.push_back(std::string(OutcomeWords(step).Action));
    rec["action"] = std::string(OutcomeWords(action).Action);
    rec["steps"] = steps;
    rec["new_path"] = f.newPath.empty() ? json(nullptr) : json(Name(w, f.newPath.c_str()));
    rec["new_name"] = f.newPath.empty() ? json(nullptr) : json(KnownName(w, f.newPath.c_str()));
    rec["reason"] = f.reason.empty() ? json(nullptr) : json(f.reason);
    if (f.member) {
        json place;
        place["chain"] = f.chain;
        place["formats"] = f.formats;
        place["member"] = f.memberPath;
        place["method"] = f.method;
        place["size"] = f.memberSize >= 0 ? json(f.memberSize) : json(nullptr);
        rec["archive"] = place;
    }
    const bool changed = action != OUTCOME_NOT_CHANGED && action != OUTCOME_IN_ARCHIVE && action != OUTCOME_HAS_LINKS &&
                         action != OUTCOME_ALREADY_QUARANTINED;
    if (f.member && changed && action != OUTCOME_RENAMED) {
        // A member changed inside its archive: not read back by a name.
        PutHash(rec, "size_after", "sha256_after", false, 0, "");
    } else if (Repair != 1 || f.member) {
        // A scan writes nothing: the file is as it was.
        PutHash(rec, "size_after", "sha256_after", f.hashed, f.sizeBefore, f.shaBefore);
    } else {
        Hash(rec, "size_after", "sha256_after", f.gone ? std::string() : f.newPath.empty() ? f.path : f.newPath);
    }
    Put(w, rec);
}

void OnFileEnd(void* Context, int16_t Repair) {
    REPORT& w = *static_cast<REPORT*>(Context);
    REPORT_FILE& f = w.file;
    if (!f.open) return;
    f.open = false;
    if (f.steps.empty()) {
        f.steps.push_back(OUTCOME_NOT_CHANGED);
        if (f.reason.empty() && Repair != 1) f.reason = "no /REPAIR";
    }
    if (f.held)
        w.held.emplace_back(f, Repair);
    else
        PutFile(w, f, Repair);
}

void OnArchiveEnd(void* Context, int16_t Written, const char* Reason) {
    REPORT& w = *static_cast<REPORT*>(Context);
    for (auto& [f, Repair] : w.held) {
        if (!Written) {
            // Nothing in the archive was changed: each member is as it was.
            if (f.gone) w.deleted--;
            if (f.quarantined) w.quarantined--;
            f.gone = f.quarantined = false;
            f.steps = {OUTCOME_NOT_CHANGED};
            f.newPath.clear();
            f.reason = std::string("the archive could not be written again: ") + Reason;
        }
        PutFile(w, f, Repair);
    }
    w.held.clear();
}

void OnError(void* Context, RUN_ERROR Error, const char* Path, const char* Reason) {
    REPORT& w = *static_cast<REPORT*>(Context);
    json rec;
    rec["type"] = "error";
    Place(rec, w.disk, DriveOf(Path ? Path : ""));
    rec["what"] = ErrorWords(Error);
    rec["path"] = Path ? json(Name(w, Path)) : json(nullptr);
    if (Reason) rec["reason"] = Reason;
    w.errors++;
    if (Error == ERROR_TOO_LONG) w.tooLong++;
    Put(w, rec);
}

const REPORT_HOOKS kHooks = {OnVerdict, OnOutcome, OnFileEnd, OnArchiveEnd, OnError};

std::string Utc(time_t t) {
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    // 20 characters, 27 with the largest year a time_t gives: it fits.
    (void)std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Opens the report's file at path for writing from its start: made new,
// 0600, or else a regular file of the running user's own with no other
// name, cut only once that is known, on the descriptor that was checked.
// Never a link, whatever it leads to, nor anything another user could have
// put there; never a disk or a file the run reads, nor inside a tree it
// walks, as the folder and the file opened show. The descriptor, or -1
// with the reason in *why.
int OpenOwn(const char* path, const OUTPUT_INPUTS& in, std::string* why) {
    std::string folder = path, name;
    const size_t slash = folder.rfind('/');
    name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    if (name.empty() || name == "." || name == "..") {
        *why = "it is not a regular file: name a new file";
        return -1;
    }
    const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    auto fail = [&](int fd, std::string reason) {
        if (fd >= 0) close(fd);
        close(dir);
        *why = std::move(reason);
        return -1;
    };
    if (output_check_open(dir, -1, path, in, why) != 0) return fail(-1, *why);
    const char* base = name.c_str();
    int fd = openat(dir, base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(dir);
        return fcntl(fd, F_SETFL, 0) == 0 ? fd : fail(fd, std::strerror(errno));
    }
    if (errno != EEXIST) return fail(-1, std::strerror(errno));
    // What stands there is looked at before it is opened: a device or a
    // FIFO is never opened for writing at all.
    struct stat st;
    if (fstatat(dir, base, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(-1, std::strerror(errno));
    if (S_ISLNK(st.st_mode)) return fail(-1, "it is a symbolic link: name a new file");
    if (!S_ISREG(st.st_mode)) return fail(-1, "it is not a regular file: name a new file");
    fd = openat(dir, base, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(-1, errno == ELOOP ? "it is a symbolic link: name a new file" : std::strerror(errno));
    if (fstat(fd, &st) != 0) return fail(fd, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail(fd, "it is not a regular file: name a new file");
    if (output_check_open(-1, fd, path, in, why) != 0) return fail(fd, *why);
    if (st.st_uid != geteuid()) return fail(fd, "another user owns it: name a new file");
    if (st.st_nlink != 1) return fail(fd, "it has other links: name a new file");
    if (fcntl(fd, F_SETFL, 0) != 0 || fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0)
        return fail(fd, std::strerror(errno));
    close(dir);
    return fd;
}

}  // namespace

int report_open(REPORT* report, const char* path, const OUTPUT_INPUTS& in, RUN* Run, std::string* why) {
    int fd = std::strcmp(path, "-") == 0 ? 1 : OpenOwn(path, in, why);
    if (fd < 0) return -1;
    report->fd = fd;
    report->run = Run;
    Run->ScanReport = &kHooks;
    Run->ReportContext = report;
    return 0;
}

bool report_on(const REPORT* report) { return report && report->fd >= 0; }

void report_codepage(REPORT* report, int page) { report->page = codepage::Find(page); }

void report_run(REPORT* report, int argc, char** argv) {
    json rec;
    rec["type"] = "run";
    rec["version"] = ZW_VERSION;
    rec["args"] = std::vector<std::string>(argv + 1, argv + argc);
    rec["start"] = Utc(std::time(nullptr));
    rec["dry_run"] = report->run->DryRun == 1;
    Put(*report, rec);
}

void report_disk(REPORT* report, const char* path, const char* format, const std::vector<IMAGE_VOLUME>* drives,
                 const std::string& refused, const std::string& note) {
    report->disks++;
    report->disk = path;
    json rec;
    rec["type"] = "disk";
    rec["path"] = path;
    rec["format"] = format;
    json list = json::array();
    if (drives)
        for (const IMAGE_VOLUME& v : *drives)
            list.push_back({{"letter", std::string(1, v.letter) + ":"},
                            {"type", v.type},
                            {"size", v.bytes},
                            {"label", Name(*report, v.label)},
                            {"partition", v.partition},
                            {"offset", v.offset},
                            {"problem", v.problem.empty() ? json(nullptr) : json(v.problem)}});
    rec["drives"] = list;
    rec["refused"] = drives ? json(nullptr) : json(refused);
    rec["not_changed"] = note.empty() ? json(nullptr) : json(note);
    if (!drives) report->refused++;
    Put(*report, rec);
    if (!drives) report->disk.clear();
}

int report_end(REPORT* report, int status) {
    if (report->fd < 0) return status;
    json rec;
    rec["type"] = "summary";
    const RUN& Run = *report->run;
    rec["scanned"] = Run.FilesScanned;
    rec["infected"] = Run.VirusFound;
    rec["repaired"] = Run.VirusRemoved;
    rec["deleted"] = report->deleted;
    rec["quarantined"] = report->quarantined;
    rec["errors"] = report->errors;
    rec["too_long"] = report->tooLong;
    rec["disks"] = report->disks;
    rec["refused"] = report->refused;
    rec["passed_over"] = Run.PassedOver;
    rec["hold_disk_images"] = Run.ImagesMet;
    rec["dry_run"] = Run.DryRun == 1;
    rec["status"] = report->failed ? 2 : status;
    Put(*report, rec);
    bool lost = report->failed || (report->fd != 1 && close(report->fd) != 0);
    report->fd = -1;
    report->run->ScanReport = nullptr;
    report->run->ReportContext = nullptr;
    report->run = nullptr;
    return lost ? 2 : status;
}
