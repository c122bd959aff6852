// Base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <vesk/export.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes 4 * ceil(length / 3) characters of input's length bytes into
// output, and no NUL.
VESK_EXPORT void base64e(const char* input, char* output, int length);
// Decodes the NUL-terminated input into output, 3 bytes per group of four
// characters; *outLength gets the decoded length.
VESK_EXPORT void base64d(const char* input, char* output, int* outLength);

#ifdef __cplusplus
}
#endif
