// The file services by handle that a member of an archive serves too: each
// handle goes to the drive's own files (handles.cpp) or to the archive's
// search it stands for (members.cpp).
#include <algorithm>

#include "platform/dos/drive.h"

using namespace dosdrive;

int32_t dos_read(int handle, void* buf, uint32_t count) {
    if (IsMemberHandle(handle)) return static_cast<int32_t>(MemberRead(handle, buf, std::min<int64_t>(count, kMax32)));
    return HandleRead(handle, buf, count);
}

int32_t dos_lseek(int handle, int32_t offset, int whence) {
    if (IsMemberHandle(handle)) return static_cast<int32_t>(MemberSeek(handle, offset, whence));
    return HandleSeek(handle, offset, whence);
}

int32_t dos_tell(int handle) {
    if (IsMemberHandle(handle)) return static_cast<int32_t>(MemberTell(handle));
    return HandleTell(handle);
}

int64_t dos_filelength(int handle) {
    if (IsMemberHandle(handle)) return MemberSize(handle);
    return HandleLength(handle);
}

int dos_close(int handle) {
    if (IsMemberHandle(handle)) return MemberClose(handle);
    return HandleClose(handle);
}

int32_t dos_write(int handle, const void* buf, uint32_t count) {
    if (IsMemberHandle(handle)) return static_cast<int32_t>(MemberWrite(handle, buf, count));
    return HandleWrite(handle, buf, count);
}

int dos_chsize(int handle, int32_t length) {
    if (IsMemberHandle(handle)) return MemberChsize(handle, length);
    return HandleChsize(handle, length);
}

int dos_commit(int handle) {
    if (IsMemberHandle(handle)) return MemberCommit(handle);
    return HandleCommit(handle);
}
