// Finds the processes that hold files under a path, through /proc, and
// reports or signals them. Every member is static.
#pragma once

#include <stddef.h>

#include <vesk/export.h>

class VESK_EXPORT ProcessKiller {
public:
    // 1 when path is a symbolic link whose target was read into buf, else 0.
    static int readSymLink(const char* path, char* buf, size_t size);
    // 1 when path is mountPoint or lies below it, else 0.
    static int pathMatchesMountPoint(const char* path, const char* mountPoint);
    // Writes the process's command name into buf.
    static void getProcessName(int pid, char* buf, size_t size);
    // 1 when an open descriptor of pid names a file under mountPoint (copied
    // into openFile when it is not null), else 0.
    static int checkFileDescriptorSymLinks(int pid, const char* mountPoint, char* openFile,
                                           size_t openFileLen);
    static int checkFileDescriptorSymLinks(int pid, const char* mountPoint);
    // 1 when a memory mapping of pid names a file under mountPoint, else 0.
    static int checkFileMaps(int pid, const char* mountPoint, char* openFile, size_t openFileLen);
    static int checkFileMaps(int pid, const char* mountPoint);
    // 1 when /proc/PID/name ("cwd", "root" or "exe") points under mountPoint.
    static int checkSymLink(int pid, const char* mountPoint, const char* name);
    // The decimal value of s, 0 for "", -1 when a character is no digit.
    static int getPid(const char* s);
    // The uid owning /proc/PID, or -1.
    static int getProcessUid(int pid);
    // Reports the holders of files under path; action 2 sends SIGKILL, 1 a
    // termination signal, anything else only reports. The system server is
    // never signalled.
    static void killProcessesWithOpenFiles(const char* path, int action);
    // The same, scanning pids downwards; signal 0 only reports.
    static void KillProcessesWithOpenFilesViaReverse(const char* path, int signal);
};
