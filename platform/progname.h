// The program name that warn() and usage texts show.
#pragma once

#include <stdlib.h>  // the device's C library declares both here

// The device's C library has both; glibc has neither.
#ifndef __BIONIC__
#ifdef __cplusplus
extern "C" {
#endif
void setprogname(const char* name);
const char* getprogname(void);
#ifdef __cplusplus
}
#endif
#endif
