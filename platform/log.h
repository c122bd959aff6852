// Logging as the platform's log library provides it: a main buffer and a
// system buffer, records with a priority and a tag.
#pragma once

#ifdef VESK_PLATFORM_ANDROID_HEADERS
// The platform's own declarations; the names below keep the library's
// sources the same in every build.
#include <log/log.h>

enum {
    VESK_LOG_VERBOSE = ANDROID_LOG_VERBOSE,
    VESK_LOG_DEBUG = ANDROID_LOG_DEBUG,
    VESK_LOG_INFO = ANDROID_LOG_INFO,
    VESK_LOG_WARN = ANDROID_LOG_WARN,
    VESK_LOG_ERROR = ANDROID_LOG_ERROR,
    VESK_LOG_FATAL = ANDROID_LOG_FATAL,
};

enum {
    VESK_LOG_BUF_MAIN = LOG_ID_MAIN,
    VESK_LOG_BUF_SYSTEM = LOG_ID_SYSTEM,
};
#else
#ifdef __cplusplus
extern "C" {
#endif

enum {
    VESK_LOG_VERBOSE = 2,
    VESK_LOG_DEBUG = 3,
    VESK_LOG_INFO = 4,
    VESK_LOG_WARN = 5,
    VESK_LOG_ERROR = 6,
    VESK_LOG_FATAL = 7,
};

enum {
    VESK_LOG_BUF_MAIN = 0,
    VESK_LOG_BUF_SYSTEM = 3,
};

int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int __android_log_buf_print(int bufID, int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif
#endif
