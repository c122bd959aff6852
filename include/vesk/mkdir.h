// The mkdir engine. Its state is per call: runs may overlap on several threads.
#pragma once

#include <vesk/export.h>

#ifdef __cplusplus
extern "C" {
#endif

// argv: name, optional "-p"/"--parents"/"--help", paths..., NULL.
// owner: owner text given to the directories that -p creates.
// Results: 0; -1 after the usage text or a failed mkdir; 1 for a path too
// long for its 4096-byte buffer; the chown engine's negative result when
// giving an owner fails. The operands are left as they are.
VESK_EXPORT int mkdir_tarv(int argc, char** argv, const char* owner);

#ifdef __cplusplus
}
#endif
