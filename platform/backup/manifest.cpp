// The reading of a backup's manifest for the restore: its lines parsed, each
// field checked for its kind and range, each path for being plain and within
// the trees, each change matched with its file.
#include "platform/backup/manifest.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/backup/backupio.h"

using nlohmann::json;

namespace backupio {

namespace {

// The most a sequence or file number of a backup may be.
constexpr int64_t kMostNumber = 1000000000000;

// An integer field within [lo, hi].
bool Int(const json& j, const char* field, int64_t lo, int64_t hi, int64_t* out) {
    auto it = j.find(field);
    if (it == j.end()) return false;
    if (it->is_number_unsigned()) {
        const uint64_t u = it->get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return false;
        *out = static_cast<int64_t>(u);
    } else if (it->is_number_integer()) {
        *out = it->get<int64_t>();
    } else {
        return false;
    }
    return *out >= lo && *out <= hi;
}

// A SHA-256 field: 64 lower-case hex digits.
bool Sha(const json& j, const char* field, std::string* out) {
    auto it = j.find(field);
    if (it == j.end() || !it->is_string()) return false;
    const std::string& v = it->get_ref<const std::string&>();
    if (v.size() != 64 || v.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    *out = v;
    return true;
}

// The trees an opening line records: 1, or 0 when it records none, -1
// when one is no plain path.
int Roots(const json& head, std::vector<std::string>* roots) {
    const bool hex = !head.contains("roots") && head.contains("roots_hex");
    auto it = head.find(hex ? "roots_hex" : "roots");
    if (it == head.end() || !it->is_array() || it->empty()) return 0;
    for (const json& one : *it) {
        std::string path;
        if (GetPath(json{{hex ? "p_hex" : "p", one}}, "p", &path) != 1 || !PlainPath(path)) return -1;
        roots->push_back(path);
    }
    return 1;
}

}  // namespace

int ReadManifest(const Ctx& ctx, int fd, std::map<long, Record>* files, std::string* why) {
    const std::string text = ReadToEnd(fd);
    std::vector<std::string> roots;
    std::map<int64_t, long> seqs;  // each change's number, and its file
    size_t at = 0;
    long line = 0;
    auto refuse = [&](const std::string& what) {
        *why = "its manifest is refused at line " + std::to_string(line) + ": " + what + ": nothing is put back";
        return -1;
    };
    // A path field: plain, and below a tree the manifest records.
    auto path = [&](const json& j, const char* field, bool needed, std::string* out) -> std::string {
        int got = GetPath(j, field, out);
        if (got < 0) return std::string(field) + " is no path";
        if (got == 0) return needed ? std::string(field) + " is missing" : "";
        if (!PlainPath(*out))
            return std::string(field) + " is no plain absolute path (a NUL, \".\", \"..\" or an empty name)";
        for (const std::string& root : roots)
            if (Within(*out, root) && *out != root) return "";
        return std::string(field) + " " + *out + " lies outside the trees the backup was made of";
    };
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        const bool cut = end == std::string::npos;  // the last line of a killed run, unfinished
        if (cut) end = text.size();
        json j =
            json::parse(text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(end), nullptr, false);
        at = end + 1;
        ++line;
        if (line == 1 && (!j.is_object() || j.value("format", "") != kFormat)) {
            *why = "is no backup of this tool (its manifest does not begin with one)";
            return -1;
        }
        if (j.is_discarded() && cut) break;
        if (!j.is_object()) {
            *why = "its manifest is damaged at line " + std::to_string(line);
            return -1;
        }
        try {
            if (!j.contains("seq")) {
                // The opening line of a run: the trees it was made of.
                if (j.value("format", "") != kFormat)
                    return refuse("a line that is neither a change nor a run's opening");
                std::vector<std::string> more;
                int got = j.contains("version") && j["version"] == kVersion ? Roots(j, &more) : 0;
                if (got == 0) {
                    *why =
                        "its manifest records no tree (a backup made by an older version of this tool): nothing is "
                        "put back";
                    return -1;
                }
                if (got < 0) return refuse("a tree it records is no plain absolute path");
                for (const std::string& root : more) {
                    bool named = false;
                    for (const Tree& t : ctx.trees) named |= Within(root, t.path);
                    if (!named)
                        return refuse("it is a backup of the tree " + root + ", which lies outside the trees named");
                    roots.push_back(root);
                }
                continue;
            }
            int64_t seq = 0, file = 0;
            if (!Int(j, "seq", 1, kMostNumber, &seq)) return refuse("seq is no number the backup gives");
            if (!Int(j, "file", 1, kMostNumber, &file)) return refuse("file is no number the backup gives");
            const std::string state = j.value("state", "");
            if (state == "before") {
                const std::string action = j.value("action", "");
                if (action != "write" && action != "attr" && action != "rename" && action != "unlink" &&
                    action != "replace")
                    return refuse("action is none the backup gives");
                if (seqs.count(seq)) return refuse("seq " + std::to_string(seq) + " is given twice");
                Step s;
                s.seq = static_cast<long>(seq);
                s.action = action;
                std::string from, bad = path(j, "host_path", true, &from);
                if (bad.empty()) bad = path(j, "host_path_to", action == "rename", &s.to);
                if (!bad.empty()) return refuse(bad);
                Record& r = (*files)[static_cast<long>(file)];
                if (j.contains("copy")) {
                    // The file's first change: what it was.
                    int64_t size = 0, mode = 0, uid = 0, gid = 0, mtime = 0;
                    if (!r.copy.empty()) return refuse("file " + std::to_string(file) + " is given a copy twice");
                    if (j["copy"] != std::to_string(file) + ".bin")
                        return refuse("copy is not " + std::to_string(file) + ".bin");
                    if (!Sha(j, "sha256_before", &r.sha)) return refuse("sha256_before is no SHA-256");
                    if (!Int(j, "size", 0, INT64_MAX, &size)) return refuse("size is no size");
                    if (!Int(j, "mode", 0, 07777, &mode)) return refuse("mode is no mode");
                    if (!Int(j, "uid", 0, 0xFFFFFFFE, &uid)) return refuse("uid is no user");
                    if (!Int(j, "gid", 0, 0xFFFFFFFE, &gid)) return refuse("gid is no group");
                    if (!Int(j, "mtime_ns", INT64_MIN, INT64_MAX, &mtime)) return refuse("mtime_ns is no time");
                    const json& attr = j.at("dosattr");
                    if (!attr.is_null() && (!attr.is_string() || attr.get_ref<const std::string&>().size() > 64))
                        return refuse("dosattr is no attribute text");
                    r.file = static_cast<long>(file);
                    r.path = from;
                    r.copy = j["copy"].get<std::string>();
                    r.size = size;
                    r.mode = static_cast<unsigned>(mode);
                    r.uid = static_cast<unsigned>(uid);
                    r.gid = static_cast<unsigned>(gid);
                    r.mtimeNs = mtime;
                    if (attr.is_string()) r.dosattr = attr.get<std::string>();
                }
                seqs[seq] = static_cast<long>(file);
                r.steps.push_back(s);
            } else if (state == "after") {
                auto it = files->find(static_cast<long>(file));
                auto sit = seqs.find(seq);
                if (it == files->end() || sit == seqs.end() || sit->second != file)
                    return refuse("it ends a change the manifest does not begin");
                if (!j.contains("ok") || !j["ok"].is_boolean()) return refuse("ok is no yes or no");
                std::string after, bad = path(j, "host_path_after", true, &after);
                if (!bad.empty()) return refuse(bad);
                std::string sha;
                const bool gone = j.contains("sha256_after") && j["sha256_after"].is_null();
                if (!gone && !Sha(j, "sha256_after", &sha)) return refuse("sha256_after is no SHA-256");
                for (Step& s : it->second.steps)
                    if (s.seq == seq) {
                        if (s.done) return refuse("seq " + std::to_string(seq) + " is ended twice");
                        s.done = true;
                        s.ok = j["ok"].get<bool>();
                        s.pathAfter = after;
                        if (!gone) s.shaAfter = sha;
                    }
            } else {
                return refuse("state is none the backup gives");
            }
        } catch (const json::exception&) {
            *why = "its manifest is damaged at line " + std::to_string(line);
            return -1;
        }
    }
    for (auto& [file, r] : *files)
        if (r.copy.empty()) {
            *why = "its manifest names no copy for file " + std::to_string(file);
            return -1;
        }
    return 0;
}

}  // namespace backupio
