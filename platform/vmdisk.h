// Virtual machine disks scanned in place: qemu-storage-daemon opens the
// container (qcow2, VMDK, VDI, dynamic VHD, VHDX) with QEMU's own block
// drivers, image locks and backing chains, and exports its disk as one raw
// file on a private FUSE mount; the image drive then reads that file.
#pragma once

#include <string>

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

// Ends the export: the daemon stopped (it unmounts its export and flushes
// what was written), the mount gone, the mount point, its directory and the
// run's state file removed. Does nothing when there is no export. Only
// async-signal-safe calls: it is the signal handlers' cleanup too.
void vm_release();

// Mount points a killed run left behind (found by the state files of runs
// no longer alive): each is unmounted, removed, and said in one line on
// standard error.
void vm_sweep_stale();
