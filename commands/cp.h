// The cp engine: process-wide state shared by the walk and its per-entry
// workers, the workers themselves, the free-name search and the command.
#pragma once

#include <fts.h>
#include <sys/stat.h>

#include "util/vesk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CP_PATH_MAX 4096

// The target path of the entry being copied. Its layout is ABI.
typedef struct TargetPath {
    char* path_end;  // the NUL that ends path
    char* base_end;  // where the walk appends each entry's relative name
    char path[CP_PATH_MAX + 1];
} TargetPath;

VESK_EXPORT extern int Hflag, Lflag, Nflag, Pflag, Rflag, fflag, iflag, lflag, pflag, qflag,
    rflag, vflag;
VESK_EXPORT extern int myuid;
VESK_EXPORT extern int myumask;
VESK_EXPORT extern int pinfo;
VESK_EXPORT extern TargetPath to;

VESK_EXPORT int copy_file(FTSENT* entry, int dne, int userId);
VESK_EXPORT int setfile(struct stat* fs, int fd);
VESK_EXPORT int copy_link(FTSENT* entry, int target_exists);
VESK_EXPORT int copy_fifo(struct stat* fs, int target_exists);
VESK_EXPORT int copy_special(struct stat* fs, int target_exists);
VESK_EXPORT int set_utimes(const char* file, struct stat* fs);

VESK_EXPORT int rename_extra(char* name, int size);
VESK_EXPORT int rename_extra_internal(char* name, int size, int depth);

VESK_EXPORT int cp_tarv(int argc, char** argv, int userId);
VESK_EXPORT int usage(void);

#ifdef __cplusplus
}
#endif
