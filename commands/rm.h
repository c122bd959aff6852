#pragma once

#include "util/vesk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// argv: name, options (-r/-R, -f, grouped or not, before the operands) and
// paths, NULL. 0, or the negated errno of the first failure.
VESK_EXPORT int rm_tarv(int argc, char** argv);

#ifdef __cplusplus
}
#endif
