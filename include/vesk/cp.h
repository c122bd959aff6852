// The cp engine: process-wide state shared by the walk and its per-entry
// workers, the workers themselves, the free-name search and the command.
// The engine is not reentrant: one cp run at a time in a process.
#pragma once

#include <fts.h>
#include <sys/stat.h>

#include <vesk/export.h>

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

// The option flags of the last run, by option letter; 0 or 1.
VESK_EXPORT extern int Hflag, Lflag, Nflag, Pflag, Rflag, fflag, iflag, lflag, pflag, qflag, rflag,
    vflag;
// The caller's uid and umask, as the last run read them.
VESK_EXPORT extern int myuid;
VESK_EXPORT extern int myumask;
// Set by SIGUSR1: the running copy prints one progress line.
VESK_EXPORT extern int pinfo;
VESK_EXPORT extern TargetPath to;

// Copies the file of entry to to.path (dne: 1 when it does not exist yet),
// labelled for containerId. 0, also when the user declines to overwrite; 1 on
// failure, with errno as the failing call left it.
VESK_EXPORT int copy_file(FTSENT* entry, int dne, int containerId);
// Gives the target (fd, or to.path when fd is 0) the times, owner and mode of
// fs. 0 or 1.
VESK_EXPORT int setfile(struct stat* fs, int fd);
// Recreates the link of entry at to.path, removing it first when
// target_exists. 0 or 1.
VESK_EXPORT int copy_link(FTSENT* entry, int target_exists);
// Recreates a FIFO like fs at to.path. 0 or 1.
VESK_EXPORT int copy_fifo(struct stat* fs, int target_exists);
// Recreates a device node like fs (mode and device number) at to.path. 0 or 1.
VESK_EXPORT int copy_special(struct stat* fs, int target_exists);
// Gives file the access and modification times of fs. 0 or 1.
VESK_EXPORT int set_utimes(const char* file, struct stat* fs);

// Rewrites the taken path name (size bytes, 4096) to its first free variant,
// "NAME (1).EXT" and on. Always 0.
VESK_EXPORT int rename_extra(char* name, int size);
// The same, depth candidates already rejected (0 on entry). Always 0.
VESK_EXPORT int rename_extra_internal(char* name, int size, int depth);

// argv: "cp", options, sources, target, NULL; created entries are labelled
// for containerId. 0; 1 an entry-level problem; a negated errno from a failed
// copy_file; 36 target too long; -77 target or first source unexaminable;
// -20 a "/"-ended target that is no directory; -1 conflicting options or no
// walk.
VESK_EXPORT int cp_tarv(int argc, char** argv, int containerId);
// Writes the usage text to standard error: what the write returned.
VESK_EXPORT int usage(void);

#ifdef __cplusplus
}
#endif
