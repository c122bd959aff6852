// The mkdir engine's creation of one directory, for destination preparation,
// which walks the destination's parents through descriptors of its own.
// Internal: not exported.
#pragma once

#include "util/unique_fd.h"

namespace vesk {

// Logs "mkdir failed for %s, %s\n" with shownPath and the text of errno; -1.
int mkdirFailed(const char* shownPath);

// Creates `name` below the open directory parentFd as mkdir -p does (mode
// 0777 narrowed by the umask) and gives it the owner text through the chown
// engine; shownPath names it in the messages. 0 with *created holding it
// (open for reading), -1 with errno when it cannot be made, or the chown
// engine's negative result (-1 with EEXIST when the folder opened from the
// name is not the one made).
int makeOwnedDirectoryAt(int parentFd, const char* name, const char* shownPath, const char* owner,
                         UniqueFd* created);

}  // namespace vesk
