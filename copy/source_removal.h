// Removing a moved source: exactly the entry that was copied, never what an
// app has put under its name since. Internal: nothing here is exported.
#pragma once

#include <sys/stat.h>

#include "util/call_record.h"
#include "util/path_rule.h"

namespace vesk {

// The caller's text (kPathBufferSize bytes into out) without the trailing
// "/" that would make the path rule follow a final link: "link/" names the
// link, as a move removes it.
void trimmedSource(const char* srcPath, char* out);

// Removes exactly the source that was copied: the entry that `named` resolves
// to, while it is still the one namedSt (its lstat) describes by device and
// inode, folders below reopened through their parents. A source that changed
// meanwhile is kept (-ESTALE). With the copy's record, so is everything
// below it that the copy did not see as it is now.
int removeCopiedSource(const ResolvedPath& named, const struct stat& namedSt, const char* shownPath,
                       const CallRecord* record);

// Removes the entry at path, a link itself and not what it points to; mode
// is its st_mode, of which only the type is read. 0, or the rm engine's
// result or a negated errno.
int removeSource(const char* path, unsigned int mode);

// Turns the result of a failed removal or creation into the value the
// caller gets: a negated errno passes through; -1 means "see errno", which
// is logged and negated. Never reports success for a failure.
int removalFailure(int result);

}  // namespace vesk
