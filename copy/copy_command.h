// Copying or moving a file or a tree into another user's storage. Internal:
// the exported copy command holds the process-wide copy lock and calls this.
#pragma once

namespace vesk {

// Copies (flags kMoveFlag: moves; kKeepExistingFlag: keeps existing
// targets, writing under a free name) srcPath to the full path dstPath,
// owned and labelled for user containerId. The caller holds the copy lock.
// 0, or negative: -22 for a source that is neither file nor directory, the
// cp, chown or rm result, or a negated errno.
int copyCommand(const char* srcPath, char* dstPath, int containerId, unsigned int flags);

}  // namespace vesk
