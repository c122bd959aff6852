// System properties: small key/value texts shared across the device.
#pragma once

// The platform's header needs the system property declarations of the
// device's C library, so off the device (glibc) the declarations stay ours;
// they are the same signature and size.
#if defined(VESK_PLATFORM_ANDROID_HEADERS) && defined(__BIONIC__)
#include <cutils/properties.h>

#define VESK_PROPERTY_VALUE_MAX PROPERTY_VALUE_MAX
#else
#ifdef __cplusplus
extern "C" {
#endif

#define VESK_PROPERTY_VALUE_MAX 92

int property_get(const char* key, char* value, const char* default_value);
int property_set(const char* key, const char* value);

#ifdef __cplusplus
}
#endif
#endif
