// Finds the processes that hold files under a path, through /proc, and
// reports or signals them.
#pragma once

#include <cstddef>

#include "util/vesk_export.h"

class VESK_EXPORT ProcessKiller {
public:
    static int readSymLink(const char* path, char* buf, size_t size);
    // Matches whole path components: "/data" covers "/data/x" but not "/database"; a mount point
    // under two characters matches nothing.
    static int pathMatchesMountPoint(const char* path, const char* mountPoint);
    static void getProcessName(int pid, char* buf, size_t size);
    static int checkFileDescriptorSymLinks(int pid, const char* mountPoint, char* openFile,
                                           size_t openFileLen);
    static int checkFileDescriptorSymLinks(int pid, const char* mountPoint);
    static int checkFileMaps(int pid, const char* mountPoint, char* openFile, size_t openFileLen);
    static int checkFileMaps(int pid, const char* mountPoint);
    static int checkSymLink(int pid, const char* mountPoint, const char* name);
    static int getPid(const char* s);
    static int getProcessUid(int pid);
    // Action 2 sends SIGKILL, 1 sends SIGTERM, and other values only log the holders.
    static void killProcessesWithOpenFiles(const char* path, int action);
    // Takes /proc names in descending order and waits up to about 1.5 seconds after each signal;
    // signal 0 only logs.
    static void KillProcessesWithOpenFilesViaReverse(const char* path, int signal);
};
