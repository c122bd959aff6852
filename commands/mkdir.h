#pragma once

#include "util/vesk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// argv: name, optional "-p"/"--parents"/"--help", paths..., NULL.
// owner: owner text given to the directories that -p creates.
VESK_EXPORT int mkdir_tarv(int argc, char** argv, const char* owner);

#ifdef __cplusplus
}
#endif
