// Writing a new file in place of an existing one that has other names. An
// app may give a file of root's a second name in its own storage (where the
// kernel lets anyone link to any file); whatever root then writes through
// that name lands in root's file. Such a target is never written in place:
// a new file is made beside it and takes its name.
//
// Internal to the library: nothing here is exported.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace vesk {

// Whether writing through this entry would write into a file that other
// names share.
inline bool hasOtherNames(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink > 1;
}

// Creates a new, empty regular file with `mode` beside `name` in the folder
// dirFd (an O_PATH descriptor will do), under a name of its own, and renames
// it over `name`. Returns its descriptor, open for writing, or -1 with errno
// and nothing left behind (ESTALE: `name` did not end up naming the new
// file). The other names keep the old file as it was.
int replaceWithNewFile(int dirFd, const char* name, mode_t mode);

// What an existing entry, opened for writing without waiting (O_WRONLY |
// O_NONBLOCK), needs before it is written over.
enum class Overwrite {
    // No other name: it is written through fd, emptied first when it is a
    // regular file, and read and written as util/bounded_io.h says.
    kInPlace,
    // Other names share it: the caller has a new file take its name
    // (replaceWithNewFile), with the owner and mode it chooses.
    kReplace,
    // errno says why.
    kFailed,
};

// Looks at the entry fd was opened on (its fstat in *st) and readies it to
// be written in place where it has no other name.
Overwrite prepareOverwrite(int fd, struct stat* st);

}  // namespace vesk
