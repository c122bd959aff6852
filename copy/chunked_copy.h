// Chunked copy sessions, one range per call through the temporary file
// "%s_tmp%lld" beside the destination. Internal: nothing here is exported.
#pragma once

namespace vesk {

// Copies length bytes at offset of srcPath into the session's temporary
// file, preparing dstPath's parents for containerId first. 1 the session
// finished (dstPath or a free variant of it exists), 0 more to come,
// negative on failure (the temporary file is removed).
int copyChunk(const char* srcPath, const char* dstPath, int containerId, long long offset,
              long length, long long session, int flags);

// Removes the session's temporary file. 0, or -1 with errno.
int cancelChunkSession(const char* dstPath, long long session);

// Writes the session's temporary file name into out (4096 bytes). 0.
int chunkTempPath(char* out, const char* dstPath, long session);

// 0 when a shutdown or reboot is under way (fd closed, tempPath removed
// while it holds the session's own file); -1 otherwise.
int removeTempOnShutdown(char* tempPath, int fd);

}  // namespace vesk
