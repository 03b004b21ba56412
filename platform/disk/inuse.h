// Whether a disk opened for a repair is in use elsewhere, beyond the locks
// a virtual machine takes: mounted, the backing file of a loop device, or
// open for writing in another process. Two writers on one FAT volume break
// its chains, whichever of them is right.
#pragma once

#include <string>

// Why the disk open as fd (a regular file or a block device) must not be
// written by this run, as one line; "" when nothing holds it. Seen in the
// loop devices (/sys/block/loop*, each compared by device and inode), the
// mount table (/proc/self/mountinfo: a mount whose source is the disk or a
// loop device backed by it, a FUSE mount whose options name it) and the
// open files of every other process (/proc/PID/fd, by fdinfo's flags).
std::string disk_in_use(int fd);
