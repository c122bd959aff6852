// Reads and writes on entries that an app may hold the other end of: a FIFO,
// a character device, a pipe named through /proc. Such an entry is opened
// without waiting (O_NONBLOCK) and its data moves through poll(), so that
// an app which opens the other end and then never reads or writes cannot
// keep a call of the library, and the locks it holds, waiting for good.
// A reader or writer that keeps moving data, however slowly, gets every
// byte: only time in which not one byte moves counts against the bound.
// Internal to the library: nothing here is exported.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vesk {

// How long data to or from a FIFO or another non-regular entry may stand
// still before the copy gives up with ETIMEDOUT. The one bound for every
// such copy in the library.
constexpr int kIdleLimitMillis = 10000;

// True when reads and writes of fd go through the two calls below: anything
// but a regular file (or a directory, which is never read as data). Keeps
// errno.
bool movesThroughPoll(int fd);

// An entry opened without waiting that turns out to be a regular file (or
// a folder) is read and written as usual from then on: no wait there is an
// app's to prolong, and a file system that honoured O_NONBLOCK on a
// regular file would fail the copy with EAGAIN. Anything else stays
// non-blocking for the two calls below. Keeps errno.
void blockUnlessPolled(int fd);

// One read of at most `count` bytes, made once data is there or the input
// has ended (a FIFO whose writers have all gone). Waits for readability
// first, so that a FIFO which has not had a writer yet is not taken for
// one at its end. The count read, 0 at the end of the input, or -1 with
// errno: ETIMEDOUT after idleLimitMillis without data.
ssize_t readWithin(int fd, void* buffer, size_t count, int idleLimitMillis = kIdleLimitMillis);

// Writes all `count` bytes, waiting for room whenever the other end is
// full, at most idleLimitMillis each time no byte could be written. A
// reader that has gone fails the write with EPIPE, never with a SIGPIPE
// that would end the daemon. The bytes written (count, or fewer before a
// failure), or -1 with errno when none was: ETIMEDOUT, EPIPE, ...
ssize_t writeWithin(int fd, const void* buffer, size_t count,
                    int idleLimitMillis = kIdleLimitMillis);

}  // namespace vesk
