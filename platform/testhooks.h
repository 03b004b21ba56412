// Where the test build reaches into the platform: the fault countdown and
// call counters of every service, the open hook, the image drive's read
// check and kill switch, the host's rename fallback, the progress-line
// interval, the slow disk's delay and the read-ahead's engine. They live in testhooks.cpp, which only the test build
// links (ZW_TEST_HOOKS set); the product gets the constants below, which the compiler folds away.
#pragma once

#include <cstddef>
#include <cstdint>

// The services the countdown can fail. SVC_LIST is the listing of a
// directory, which any service may need (a fault there throws
// std::bad_alloc, as memory running out would); SVC_IMAGE one read of a
// disk image under a FAT drive, SVC_IMAGE_WRITE one write of it.
enum DosService {
    SVC_OPEN,
    SVC_READ,
    SVC_WRITE,
    SVC_SEEK,
    SVC_CHSIZE,
    SVC_SETATTR,
    SVC_RENAME,
    SVC_UNLINK,
    SVC_HEAP,
    SVC_FIND,
    SVC_LENGTH,
    SVC_COMMIT,
    SVC_LIST,
    SVC_IMAGE,
    SVC_IMAGE_WRITE,
    SVC_COUNT
};

#ifdef ZW_TEST_HOOKS
// Counts a call of a service; true when the countdown says it fails.
bool hook_faulted(DosService s);
// True when this call is to be lost: reported done, nothing changed.
bool hook_lost(DosService s);
// Before each open by path (a test may swap a file in there:
// ZW_TEST_SWAP_OPEN, ZW_TEST_SWAP_AT, ZW_TEST_SWAP_FROM, ZW_TEST_SWAP_TO).
void hook_opened(const char* path, bool write);
// Before each read of a disk image, with its byte range.
void hook_image_read(uint64_t offset, uint64_t length);
// After each write of a disk image (a test may end the run there).
void hook_image_wrote();
// Whether this write to an undo file fails as a full disk would.
bool hook_undo_fails();
// Before each write of a disk under an undo file, and of the undo file;
// after each flush of either. The test build keeps the writes made since
// the file's last flush, to give a power cut after the k-th of them
// (ZW_POWER_CUT_AFTER): what was not flushed is lost, all of it or in part
// (ZW_POWER_CUT_DROP), and the run ends there.
void hook_file_write(int fd, const void* buf, size_t len, uint64_t off);
void hook_file_wrote();
void hook_file_synced(int fd);
// Whether the host renames as where RENAME_NOREPLACE is missing.
bool hook_no_renameat2();
// The progress line's interval a test asked for, in ms; -1 for none.
long long hook_progress_interval();
// After each change a service made to a file, and after each file a
// restore put back (a test may end the run there: ZW_CHANGE_KILL_AFTER,
// ZW_RESTORE_KILL_AFTER).
void hook_changed();
void hook_restored();
// The delay a slow disk adds to each of its reads, in microseconds (0: none).
long long hook_read_delay_us();
// Sleeps for that delay, before a read of the disk.
void hook_read_delay();
// How fast a test's emulated disk answers: 1 at once, 0 slowly, -1 not
// said (the read-ahead then times its reads).
int hook_read_speed();
// Whether the read-ahead uses its thread pool even where io_uring works.
bool hook_read_ahead_pool();
// Whether the read-ahead takes every hint even on a disk that answers at
// once (the test build does, unless told otherwise).
bool hook_read_ahead_eager();
// What a read-ahead did, when it ends (a line for stderr, when asked for).
void hook_read_ahead_summary(const char* line);
#else
inline bool hook_faulted(DosService) { return false; }
inline bool hook_lost(DosService) { return false; }
inline void hook_opened(const char*, bool) {}
inline void hook_image_read(uint64_t, uint64_t) {}
inline void hook_image_wrote() {}
inline bool hook_undo_fails() { return false; }
inline void hook_file_write(int, const void*, size_t, uint64_t) {}
inline void hook_file_wrote() {}
inline void hook_file_synced(int) {}
inline bool hook_no_renameat2() { return false; }
inline long long hook_progress_interval() { return -1; }
inline void hook_changed() {}
inline void hook_restored() {}
inline long long hook_read_delay_us() { return 0; }
inline void hook_read_delay() {}
inline int hook_read_speed() { return -1; }
inline bool hook_read_ahead_pool() { return false; }
inline bool hook_read_ahead_eager() { return false; }
inline void hook_read_ahead_summary(const char*) {}
#endif
