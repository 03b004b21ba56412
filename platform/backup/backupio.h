// What the backup's writer and its restore share: the manifest's name and
// the encodings of its fields, whole-file reads and writes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace backupio {

constexpr const char* kManifest = "manifest.jsonl";
constexpr const char* kFormat = "zapworm-backup";
constexpr const char* kAttrName = "user.DOSATTRIB";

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
// The path a record holds under field ("" when none).
std::string GetPath(const nlohmann::json& j, const char* field);

}  // namespace backupio
