/*
 * Drops log records unformatted and reports zero bytes written for each.
 */
#include <log/log.h>

extern "C" {
int __android_log_print(int, const char*, const char*, ...) { return 0; }
int __android_log_buf_print(int, int, const char*, const char*, ...) { return 0; }
}
