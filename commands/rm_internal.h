// The rm engine's entry for a move, which removes the source it has just
// copied and nothing else. Internal: not exported.
#pragma once

#include <sys/stat.h>

#include "util/call_record.h"

namespace vesk::rm {

// rm -rf of `name` below the open folder parentFd, as long as that entry is
// still the one whose lstat `copied` holds (device and inode): a source
// swapped for another entry meanwhile is kept and the result is -1 with
// ESTALE. With a record (sealed), an entry below goes only when it matches
// what the copy saw; everything else stays, with the folders holding it, and
// is logged at ERROR ("Kept %s: %s"), and the result is -1 with ESTALE too.
// Nothing on another mount is gone into. shownPath names the entry in the
// messages. 0, or -1 with errno.
int removeCopiedSource(int parentFd, const char* name, const char* shownPath,
                       const struct stat& copied, const vesk::CallRecord* record = nullptr);

}  // namespace vesk::rm
