#include <log/log.h>

extern "C" {
int __android_log_print(int, const char*, const char*, ...) {
    return 0;
}
int __android_log_buf_print(int, int, const char*, const char*, ...) {
    return 0;
}
// The tool's logger, which shows the library's records.
void __android_log_set_logger(__android_logger_function) {}
void __android_log_stderr_logger(const struct __android_logger_data*, const char*) {}
int __android_log_set_minimum_priority(int priority) {
    return priority;
}
}
