// What the backup's writer and its restore share: whole-file hashes, reads
// and writes, the manifest's path fields, and the checks of a path.
#include "platform/backup/backupio.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/hash/sha256.h"

using nlohmann::json;

namespace backupio {

std::string HashFd(int fd, int64_t* size) {
    SHA256_CTX c;
    sha256_init(&c);
    static thread_local char buf[1 << 16];
    int64_t at = 0;
    for (;;) {
        ssize_t r = pread(fd, buf, sizeof buf, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return "";
        if (r == 0) break;
        sha256_update(&c, buf, static_cast<size_t>(r));
        at += r;
    }
    if (size) *size = at;
    return sha256_hex(&c);
}

std::string ReadToEnd(int fd) {
    std::string text;
    char buf[1 << 16];
    ssize_t r;
    while ((r = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(r));
    close(fd);
    return text;
}

int WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? Fail() : -ENOSPC;
        done += static_cast<size_t>(w);
    }
    return 0;
}

namespace {

std::string Hex(const std::string& bytes) {
    static const char* const kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned char ch : bytes) {
        hex += kHex[ch >> 4];
        hex += kHex[ch & 15];
    }
    return hex;
}

}  // namespace

void PutPath(json& j, const char* field, const std::string& path) {
    try {
        j[field] = path;
        (void)j[field].dump();
    } catch (const json::exception&) {
        j.erase(field);
        j[std::string(field) + "_hex"] = Hex(path);
    }
}

void PutPaths(json& j, const char* field, const std::vector<std::string>& paths) {
    try {
        j[field] = paths;
        (void)j[field].dump();
    } catch (const json::exception&) {
        j.erase(field);
        json hex = json::array();
        for (const std::string& p : paths) hex.push_back(Hex(p));
        j[std::string(field) + "_hex"] = hex;
    }
}

int GetPath(const json& j, const char* field, std::string* path) {
    auto it = j.find(field);
    if (it != j.end()) {
        if (!it->is_string()) return -1;
        *path = it->get<std::string>();
        return 1;
    }
    it = j.find(std::string(field) + "_hex");
    if (it == j.end()) return 0;
    if (!it->is_string()) return -1;
    const std::string& hex = it->get_ref<const std::string&>();
    if (hex.size() % 2) return -1;
    auto digit = [](char ch) {
        return ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
    };
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return -1;
        out += static_cast<char>(hi * 16 + lo);
    }
    *path = out;
    return 1;
}

bool PlainPath(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.size() >= PATH_MAX || path.find('\0') != std::string::npos) return false;
    if (path == "/") return true;
    if (path.back() == '/') return false;
    for (size_t at = 1; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string comp = path.substr(at, end - at);
        if (comp.empty() || comp == "." || comp == "..") return false;
        at = end + 1;
    }
    return true;
}

bool Within(const std::string& path, const std::string& root) {
    if (root == "/") return true;
    return path == root ||
           (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

std::string FdPath(int fd) {
    char link[64], target[PATH_MAX];
    (void)std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);  // at most 25 bytes
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0 || target[0] != '/') return "";
    std::string p(target, static_cast<size_t>(n));
    // A folder removed while open is named "... (deleted)": no path.
    return PlainPath(p) ? p : "";
}

}  // namespace backupio
