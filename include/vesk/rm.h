// The rm engine. Its state is per call: runs may overlap on several threads.
#pragma once

#include <vesk/export.h>

#ifdef __cplusplus
extern "C" {
#endif

// argv: name, options (-r/-R, -f, grouped or not, before the operands) and
// paths, NULL. Links are removed, never their targets. 0, or the negated
// errno of the first failure.
VESK_EXPORT int rm_tarv(int argc, char** argv);

#ifdef __cplusplus
}
#endif
