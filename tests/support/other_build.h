// SPDX-License-Identifier: MIT
// Calls of the C library made by code built with the other choice of time_t and file offsets
// than the suite's: with a 64-bit time_t and file offsets (-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64)
// where the suite has a 32-bit time_t, and with neither where it has both. Such code reaches the
// C library's other names for the same calls (__gettimeofday64 or gettimeofday, __stat64_time64
// or stat, ...), which the fakes and interposers must stand in front of as well. Times are
// passed as long long, which both choices share.
#pragma once

namespace otherBuild {

// gettimeofday: its seconds and microseconds, or -1 with errno.
int readClock(long long& seconds, long long& microseconds);
// settimeofday to `seconds` and 0 microseconds.
int setClock(long long seconds);
// An interface's flags request on `descriptor` for the link `name`.
int interfaceFlags(int descriptor, const char* name);
// How many of the file calls on `path`, an existing file, succeeded: open, fstat, fcntl, stat,
// lstat, openat, fstatat, each once.
int lookAtFile(const char* path);

}  // namespace otherBuild
