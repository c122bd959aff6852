// Whole-file copy: the bytes of one descriptor into another, one regular
// file from a path to a path, the per-file encryption query and the per-user
// base path. Internal: the exported copy class forwards to these, handing
// its byte counter to the copies.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace vesk {

// Copies srcFd to dstFd (negative: only reads), adding every byte moved to
// *byteCount. Bytes read, or -1.
long long copyDescriptor(int srcFd, int dstFd, int64_t* byteCount);

// One read() retried on EINTR: its count, 0 at end of file, or -1.
ssize_t fullRead(int fd, void* buffer, size_t count);

// Writes all of buffer: count, or -1 with errno.
ssize_t fullWrite(int fd, const void* buffer, size_t count);

// Copies srcPath to dstPath, created with st->st_mode, written and
// synchronised, counting into *byteCount. 0, or -1 (also for a dstPath
// naming the source itself).
int copyFileByPath(const char* srcPath, const char* dstPath, const struct stat* st,
                   int64_t* byteCount);

// The same, then the owner uid:gid and the source's permission bits.
int copyFileByPathAs(const char* srcPath, const char* dstPath, const struct stat* st, int uid,
                     int gid, int64_t* byteCount);

// 1 encrypted, 0 not, -1 not reported, -2 null or unopenable path.
int isFileEncrypted(const char* path);

// Writes path as it lies in user userId's storage into out (4096 bytes,
// always terminated). 0, or -22 for a path outside the known roots, -36 for
// a result too long.
int userBasePath(const char* path, char* out, int userId);

}  // namespace vesk
