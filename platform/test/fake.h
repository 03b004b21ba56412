// Test controls, in the test build only (testhooks.cpp, memfs.cpp): the
// in-memory drive, the fault countdown and the hooks. The countdown and
// the hooks reach every drive (host, memory, FAT image) through hooks.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/testhooks.h"

// ---- the in-memory drive --------------------------------------------------
// Host paths here use "/" and are case-sensitive, as on the host; the
// drive shows them to the logic by their DOS names.

// A fresh, empty drive; the current directory is the root.
void dos_use_fake();
void fake_mkdir(const std::string& hostPath);  // parents as needed
// Writes a file (parents as needed) with DOS attributes: read-only clears
// its write permission; hidden and system are kept as a DOS attribute byte.
void fake_write(const std::string& hostPath, const std::vector<uint8_t>& bytes, uint8_t attr = FA_ARCH);
// Puts a new file (another inode) in the place of hostPath, as another
// writer's rename(2) over it would: same name, not the same file.
void fake_replace(const std::string& hostPath, const std::vector<uint8_t>& bytes);
// A symbolic link, FIFO or device: never listed, never opened.
void fake_mkspecial(const std::string& hostPath);
bool fake_read(const std::string& hostPath, std::vector<uint8_t>* bytes);
bool fake_exists(const std::string& hostPath);
// The host names of a directory, in byte order.
std::vector<std::string> fake_list(const std::string& hostPath);
// A directory whose listing fails with "permission denied".
void fake_set_unreadable(const std::string& hostPath, bool unreadable);
// Counts of changes made through the drive (writes, renames, deletions,
// length and attribute changes).
int fake_changes();

// ---- the fault countdown --------------------------------------------------
// Fails the nth call (from 1, counted from now) of the service; once, or
// that call and every one after it.
void dos_fault(DosService service, int nth, bool fromThenOn);
void dos_fault_clear();
// The nth call (from now) of writing or of setting a length reports success
// but changes nothing: a write the disk lost.
void dos_fault_lost(DosService service, int nth);
// Calls of a service since the last reset.
long dos_calls(DosService service);
void dos_calls_reset();

// ---- hooks ----------------------------------------------------------------
// Called with the DOS path before each open (write = opened for writing).
using DosOpenHook = void (*)(const char* path, bool write);
void dos_set_open_hook(DosOpenHook hook);

// Called with the byte range of every read of a disk image under the FAT
// drive, before it is made: a test checks that a hostile volume never
// sends a read outside itself.
using FatReadHook = void (*)(uint64_t offset, uint64_t length);
void fat_set_read_hook(FatReadHook hook);

// The host backend renames as where the kernel or the file system lacks
// renameat2's RENAME_NOREPLACE.
extern bool g_host_no_renameat2;

// The slow disk of the test build: each read of a disk image waits this
// many microseconds first, in the read-ahead's threads and ring too (-1:
// ZW_TEST_READ_DELAY_US's value). g_read_ahead_pool (or
// ZW_TEST_READ_AHEAD_POOL=1) makes the read-ahead use its thread pool where
// io_uring works; ZW_TEST_READ_AHEAD_STATS=1 prints what it did at its end;
// ZW_TEST_READ_LOG=FILE logs each read of a disk the drive makes.
// The test build's read-ahead takes every hint even where the disk answers
// at once (g_read_ahead_eager false, or ZW_TEST_READ_AHEAD_EAGER=0: as the
// product, it lets most go there).
// g_read_delay_us, set (>= 0), is the emulated disk's delay and tells the
// read-ahead its speed (0: it answers at once), so that no test depends
// on how loaded the machine is.
extern long long g_read_delay_us;
extern bool g_read_ahead_pool;
extern bool g_read_ahead_eager;

// In the test build of the binary (zapworm-test): ZW_IMAGE_KILL_AFTER=k
// kills the run right after its k-th write to a disk image, as a power cut
// or a kill -9 would stop it there; ZW_PROGRESS_INTERVAL_MS sets the
// progress line's interval.
