// Failures of single system calls, injected into the library by a shared
// library of the suite's own that stands in front of libc's entries (its
// test program links it ahead of everything else). Calls are counted, and
// one of them failed, only while a window is open, so that a test can aim
// at the calls of one step of an operation.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The calls that can be made to fail, by the name the test gives them.
// "fchown", "fchownat", "openat", "fstat", "fstatat", "getdents64", "fcntl".
//
// Arms `call`: inside the window, its nth call (from 1) fails with `error`;
// nth 0 only counts. Resets the count and closes the window.
int vesk_fault_arm(const char* call, int nth, int error);
void vesk_fault_window(int open);
// Calls of the armed kind seen inside the window since arming.
int vesk_fault_calls(void);
// Whether the armed failure was given.
int vesk_fault_fired(void);

#ifdef __cplusplus
}
#endif
