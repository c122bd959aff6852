#pragma once

#include "util/vesk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Writes 4 * ceil(length / 3) characters and no NUL.
VESK_EXPORT void base64e(const char* input, char* output, int length);
// Writes 3 bytes per group of four characters; *outLength gets the decoded length.
VESK_EXPORT void base64d(const char* input, char* output, int* outLength);

#ifdef __cplusplus
}
#endif
