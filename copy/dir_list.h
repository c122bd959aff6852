// The directory listing iterator: one entry name per call, the position kept
// in the process's one iterator between calls. Internal: the exported
// iterator forwards to these with references to its own fields, whose layout
// the ABI fixes.
#pragma once

#include <dirent.h>

#include <cstdint>

#include <vesk/copy_file_impl.h>

namespace vesk {

// The iterator's state, as the exported iterator lays it out: the key of
// the listing under way, whether one is under way (1) or the iterator is
// idle (0), and the open listing.
struct DirListing {
    int64_t& key;
    int32_t& state;
    DIR*& stream;
};

// The process's one iterator, under the listing lock: *instance, or what
// make() returns when there is none yet (null when it could not be made).
CopyFileImpl::dirList* listingInstance(CopyFileImpl::dirList** instance,
                                       CopyFileImpl::dirList* (*make)());

// Writes the next name of dirPath for key into out. 0 a name was written;
// 1 the directory is exhausted (idle again); -1 bad arguments or a
// directory that cannot be opened.
int nextListedName(DirListing listing, const char* dirPath, char* out, long key);

// Closes the stream and makes the iterator idle.
void resetListing(DirListing listing);

// What a listing call gets when there is no iterator to list with: -1.
int noListingInstance();

}  // namespace vesk
