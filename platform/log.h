// Logging as the platform's log library provides it: a main buffer and a
// system buffer, records with a priority and a tag.
//
// A source file names its tag once, before it includes this header:
//     #define LOG_TAG "tarv"
// and then writes ALOGD/ALOGI/ALOGW/ALOGE to the main buffer and SLOGD to
// SLOGE to the system buffer. Without a LOG_TAG the records carry no tag;
// a file whose records are meant to carry none says so with
//     #define LOG_TAG nullptr
// ALOGV and SLOGV are compiled out where NDEBUG is defined (LOG_NDEBUG),
// unless the file sets LOG_NDEBUG to 0 first.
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

// The platform's simplified macros, as its own log header defines them, for
// the builds that have no platform headers: the same tag default, the same
// buffers, the same verbose records left out of release builds.
#include <stddef.h>

#ifndef LOG_TAG
#define LOG_TAG NULL
#endif

#ifndef LOG_NDEBUG
#ifdef NDEBUG
#define LOG_NDEBUG 1
#else
#define LOG_NDEBUG 0
#endif
#endif

#define VESK_ALOG(prio, ...) ((void)__android_log_print(prio, LOG_TAG, __VA_ARGS__))
#define VESK_SLOG(prio, ...) \
    ((void)__android_log_buf_print(VESK_LOG_BUF_SYSTEM, prio, LOG_TAG, __VA_ARGS__))

#if LOG_NDEBUG
// Still compiled, so the format is checked, but never run.
#define ALOGV(...)                                       \
    do {                                                 \
        if (0) VESK_ALOG(VESK_LOG_VERBOSE, __VA_ARGS__); \
    } while (0)
#define SLOGV(...)                                       \
    do {                                                 \
        if (0) VESK_SLOG(VESK_LOG_VERBOSE, __VA_ARGS__); \
    } while (0)
#else
#define ALOGV(...) VESK_ALOG(VESK_LOG_VERBOSE, __VA_ARGS__)
#define SLOGV(...) VESK_SLOG(VESK_LOG_VERBOSE, __VA_ARGS__)
#endif
#define ALOGD(...) VESK_ALOG(VESK_LOG_DEBUG, __VA_ARGS__)
#define ALOGI(...) VESK_ALOG(VESK_LOG_INFO, __VA_ARGS__)
#define ALOGW(...) VESK_ALOG(VESK_LOG_WARN, __VA_ARGS__)
#define ALOGE(...) VESK_ALOG(VESK_LOG_ERROR, __VA_ARGS__)
#define SLOGD(...) VESK_SLOG(VESK_LOG_DEBUG, __VA_ARGS__)
#define SLOGI(...) VESK_SLOG(VESK_LOG_INFO, __VA_ARGS__)
#define SLOGW(...) VESK_SLOG(VESK_LOG_WARN, __VA_ARGS__)
#define SLOGE(...) VESK_SLOG(VESK_LOG_ERROR, __VA_ARGS__)
#endif
