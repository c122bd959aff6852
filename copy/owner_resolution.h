// Which identity of the receiving user gets the data a copy writes, as owner
// texts "NAME:NAME" for the chown engine, and the owner changes that give a
// finished copy to that identity. Internal: nothing here is exported.
#pragma once

#include <sys/stat.h>

namespace vesk {

// Owner texts such as "1010055:1010055" or "u10_system:u10_system".
constexpr int kOwnerBuffer = 64;

// Writes the owner name of userId/appId ("system", "u%d_system" or the
// decimal uid) into out, of *capacity bytes, as "NAME:NAME". Always 0.
int ownerTextOf(unsigned int userId, unsigned int appId, char* out, int* capacity);

// The owner text that a copy to dstPath in user userId gets, from the
// source owner srcStat->st_uid. Always 0.
int copyOwnerText(const char* dstPath, const struct stat* srcStat, int userId, char* out,
                  int* capacity);

// The owner uid of path or of its nearest ancestor owned by neither root
// nor the system; path is a scratch copy, cut down in place.
unsigned int nearestOwnerUid(char* path);

// Re-owns the tree at path for user containerId: chown_tarv's result.
int reownTreeForUser(const char* path, const struct stat* srcStat, int containerId);

// Numeric owner for the tree at path (mode is only logged): the result of
// chown_migration.
int reownForMigration(char* path, int uid, int gid, int mode);

// The owner text (kOwnerBuffer bytes) that reownTreeForUser would give the
// copy at dstPath once the copy is made, worked out before it, so that the
// copy can give it to every entry as it makes it. topKeepsOwner: the copy
// leaves the top's owner as it is (a folder merged into, a file kept beside
// under a free name); otherwise the copy's top would carry the source's
// owner.
void receivingOwnerText(const char* dstPath, const struct stat* srcStat, bool topKeepsOwner,
                        int containerId, char* owner);

}  // namespace vesk
