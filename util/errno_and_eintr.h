// errno across the calls that must not disturb it, and system calls that a
// signal may cut short. Internal to the library: nothing here is exported.
#pragma once

#include <unistd.h>

#include <cerrno>

// The one errno keeper, android::base::ErrnoRestorer: it puts errno back as
// it was when its scope was entered. Our callers read the errno of the call
// that failed, often after the descriptors of the failed operation have been
// closed and a log record written: neither may change it.
#include <android-base/errno_restorer.h>

// glibc (with _GNU_SOURCE) and bionic both define it in <unistd.h>; the same
// definition for a C library that does not.
#ifndef TEMP_FAILURE_RETRY
#define TEMP_FAILURE_RETRY(expression)                  \
    (__extension__({                                    \
        long int result_;                               \
        do result_ = static_cast<long int>(expression); \
        while (result_ == -1L && errno == EINTR);       \
        result_;                                        \
    }))
#endif
