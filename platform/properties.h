// System properties: small key/value texts shared across the device.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_PROPERTY_VALUE_MAX 92

int property_get(const char* key, char* value, const char* default_value);
int property_set(const char* key, const char* value);

#ifdef __cplusplus
}
#endif
