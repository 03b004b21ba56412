// Virtual machine disks scanned in place: qemu-storage-daemon opens the
// container (qcow2, VMDK, VDI, dynamic VHD, VHDX) with QEMU's own block
// drivers, image locks and backing chains, and exports its disk as one raw
// file on a private FUSE mount; the image drive then reads that file.
#pragma once

#include <string>
#include <vector>

#include "platform/image.h"

// The container format the file at path holds, by its first bytes, as the
// user knows it ("qcow2", "VMDK", "VDI", "dynamic VHD", "VHDX"); nullptr
// for anything else: a raw image, a fixed VHD, a device, an unreadable file.
const char* vm_container(const char* path);

// Exports the container at path for this run, read-only or (write) for a
// repair. 0 with the raw file's path in *raw once it is mounted; -1 when
// refused, with a one-line reason in *why and nothing left behind (the
// tools missing, the image in use, QEMU's own refusal, no mount in time).
// The signal handlers should be installed first, with vm_release as their
// cleanup, so that a signal during the start leaves nothing either.
int vm_export(const char* path, bool write, std::string* raw, std::string* why);

// Where the exported disk's bytes lie in the container file itself, as
// qemu-img map says while the export holds the image: the ranges stored
// as they are in that file, and those that read as zeros. Ranges that are
// compressed, encrypted, in a backing file or in another file of the
// container are left out (the export serves them). The container opened
// for reading, with the ranges in *map; -1 when there is no usable map
// (qemu-img missing or refusing, ZW_QEMU_IMG set empty, a map too large).
int vm_direct_reads(const char* path, std::vector<IMAGE_EXTENT>* map);

// Ends the export: the daemon stopped (it unmounts its export and flushes
// what was written), the mount gone, the mount point, its directory and the
// run's state file removed. Does nothing when there is no export. Only
// async-signal-safe calls: it is the signal handlers' cleanup too.
void vm_release();

// Mount points a killed run left behind (found by the state files of runs
// no longer alive): each is unmounted, removed, and said in one line on
// standard error.
void vm_sweep_stale();
