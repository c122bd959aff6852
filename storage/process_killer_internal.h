// The process killer's form for the storage reset, beside the exported
// ProcessKiller calls. Internal to the library: nothing here is exported.
#pragma once

namespace vesk {

// killProcessesWithOpenFiles(path, action) for the entry `name` of the open
// folder dirFd, whose removal failed and which `path` names in messages. A
// holder whose /proc links are too long to read back is found by the
// entry's device and inode all the same, and so is one that maps the entry
// itself, whatever text its maps show.
void killHoldersOfEntry(int dirFd, const char* name, const char* path, int action);

}  // namespace vesk
