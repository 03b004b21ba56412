// Virtual machine disks scanned in place: qemu-storage-daemon opens the
// container (qcow2, VMDK, VDI, dynamic VHD, VHDX) with QEMU's own block
// drivers, image locks and backing chains, and exports its disk as one raw
// file on a private FUSE mount; the image drive then reads that file.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/disk/directread.h"
#include "platform/vm/vmchain.h"

// The container format the file at path holds, by its first bytes, as the
// user knows it ("qcow2", "VMDK", "VDI", "dynamic VHD", "VHDX"); nullptr
// for anything else: a raw image, a fixed VHD, a device, an unreadable file.
const char* vm_container(const char* path);

// The container as checked for this run: the chain QEMU is to open, node
// by node, so that no name in an image is resolved again after the check.
struct VM_PLAN {
    const char* name = nullptr;    // as vm_container names it
    std::vector<VM_LAYER> layers;  // top first; the backing files below it
    bool descriptor = false;       // a VMDK text descriptor: its data lies in other files
    std::string noRewrite;         // why QEMU cannot rewrite it in place, "" when it can
    // The files the check looked at (device, inode): a strict export stands
    // only while the daemon holds no other file or device open, so that a
    // name changed after the check (a VMDK extent, a backing file) is seen.
    std::vector<std::pair<uint64_t, uint64_t>> files;
    bool strict = false;
};

// What the container layer has to tell the user, for the caller to say:
// the state directory (path) cannot be used for this run's state, for the
// reason given, so that a mount point left by a killed run stays; or a
// stale mount point (path) left by an earlier run was removed.
enum VmNoteKind { VM_STATE_DIR_UNUSED, VM_STALE_REMOVED };
struct VM_NOTE {
    VmNoteKind kind;
    std::string path;
    std::string reason;  // for VM_STATE_DIR_UNUSED
};
// Called at the moment the note arises; null says nothing.
using VmNotify = void (*)(const VM_NOTE& note);

// Checks the container at path before anything else opens it: the tools
// there, and qemu-img info -U of each node of its chain in turn, each
// node's references checked (vmchain.h) before the next is opened.
// 0 with the chain in *plan; -1 when refused, with a one-line reason
// naming the reference in *why.
int vm_check(const char* path, bool allowBacking, VM_PLAN* plan, std::string* why);

// Exports the checked container for this run, read-only or (write) for a
// repair, which writes the top file alone: backing files are opened
// read-only. 0 with the raw file's path in *raw once it is mounted; -1 when
// refused, with a one-line reason in *why and nothing left behind (the
// image in use, QEMU's own refusal, no mount in time); -2 when QEMU opens
// this container read-only only, so that a repair cannot write it.
// A state directory that cannot be used is handed to notify.
// The signal handlers should be installed first, with vm_release as their
// cleanup, so that a signal during the start leaves nothing either.
int vm_export(const VM_PLAN& plan, bool write, VmNotify notify, std::string* raw, std::string* why);

// Where the exported disk's bytes lie in the top file itself, by qemu-img
// map --output=json over the checked chain: the ranges of depth 0 with
// data and an offset, and those that read as zeros. Compressed, encrypted
// and backing-file ranges, and all of a VMDK descriptor's (its data lies
// in its extent files), are left out: the export serves them.
// vm_map_start starts the map (none when it cannot run), so that it runs
// while the daemon starts; vm_direct_reads waits for it and reads it: the
// top file opened for reading, with the ranges in *map; -1 when there is
// no usable map (qemu-img refusing, a map too large). vm_map_stop ends a
// map that is no longer wanted. Each leaves *run empty.
struct VM_MAP {
    int pid = -1;  // qemu-img map's process, -1 for none
    int out = -1;  // its standard output: a file in memory
};
constexpr unsigned long kMapOutputLimit = 256UL << 20;
void vm_map_start(const VM_PLAN& plan, VM_MAP* run);
int vm_direct_reads(const VM_PLAN& plan, VM_MAP* run, std::vector<IMAGE_EXTENT>* map);
void vm_map_stop(VM_MAP* run);

// Ends the export: the daemon stopped (it unmounts its export and flushes
// what was written), the mount gone, the mount point, its directory and the
// run's state file removed. Does nothing when there is no export. Only
// async-signal-safe calls: it is the signal handlers' cleanup too.
void vm_release();

// Mount points a killed run left behind (found by the state files of runs
// no longer alive, in root's /run/zapworm, else the user's own directory
// under $XDG_RUNTIME_DIR or $TMPDIR): each is unmounted, removed, and
// handed to notify. It works through directory descriptors opened without
// following links.
void vm_sweep_stale(VmNotify notify);
