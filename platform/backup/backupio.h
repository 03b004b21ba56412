// What the backup's writer and its restore share: the manifest's name and
// the encodings of its fields, whole-file reads and writes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace backupio {

constexpr const char* kManifest = "manifest.jsonl";
constexpr const char* kFormat = "zapworm-backup";
constexpr const char* kAttrName = "user.DOSATTRIB";
// The manifest's version: its opening line names the trees it was made of.
constexpr int kVersion = 2;

inline int Fail() { return errno ? -errno : -EIO; }

// The SHA-256 of the whole of the open file fd, read with pread; "" when
// it cannot be read. *size its length.
std::string HashFd(int fd, int64_t* size);
// The rest of the open file fd, read to its end (the manifest), and fd closed.
std::string ReadToEnd(int fd);
// Writes all of text at the end of fd (O_APPEND): 0 or a negative errno.
int WriteAll(int fd, const std::string& text);
// A host path as a field: text when it is UTF-8, else its bytes in hex
// under the field's name with "_hex" added.
void PutPath(nlohmann::json& j, const char* field, const std::string& path);
// The paths as a list field (paths_hex when one is not UTF-8).
void PutPaths(nlohmann::json& j, const char* field, const std::vector<std::string>& paths);
// The path a record holds under field, or under field_hex as even,
// lower-case hex: 1 with *path, 0 when neither is there, -1 when the field
// is no text or no such hex.
int GetPath(const nlohmann::json& j, const char* field, std::string* path);
// Whether path is absolute and plain: no NUL, no empty, "." or ".."
// component, no slash at its end (but "/"), shorter than PATH_MAX.
bool PlainPath(const std::string& path);
// Whether path is root or lies below it (both plain).
bool Within(const std::string& path, const std::string& root);
// The absolute path of the open folder fd, as the kernel names it; "" when
// it has none.
std::string FdPath(int fd);

}  // namespace backupio
