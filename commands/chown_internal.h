// The chown engine's entry for the mkdir engine, which holds the directory it
// has just created open and must not let a name swapped meanwhile redirect
// the owner change. Internal: not exported.
#pragma once

namespace vesk {

// chown_tarv(4, {"chown", ownerText, shownPath, NULL}, 1), except that the
// walk starts at `name` below the open directory parentFd; shownPath is that
// entry's path text for the messages. Same results and messages. With
// onWorkers, files are re-owned on worker threads, joined before the return.
int chownTreeAt(const char* ownerText, int parentFd, const char* name, const char* shownPath,
                bool onWorkers = false);

}  // namespace vesk
