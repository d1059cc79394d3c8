// SPDX-License-Identifier: MIT
// Interposers in front of the C library's calls, many of which it exports under several names. A
// caller reaches one of them by its own build's choice of file offsets and time: on a 32-bit
// target, stat is `stat`, `stat64` (-D_FILE_OFFSET_BITS=64) or `__stat64_time64` (-D_TIME_BITS=64
// as well); on a 64-bit one the 64-bit-time names do not exist and the other two are one
// definition. So an interposer defines every name, whatever this executable's own build chose,
// and each entry hands on to the C library's definition of its own name, whose records have that
// name's layout (the entries pass them on untouched). In C, this file's own flags would map
// several of the names onto one symbol, so each entry has a name of its own in C and the
// exported one as its assembler label.
//
// KAVOPLEX_INTERPOSE_<CALL>(hook) defines the entries of one call. Each entry returns
// hook(caller, ..., pass), where `caller` is the return address of the entry, so the code that
// called it, and pass() makes the C library's call of the entry's name with the caller's
// arguments. OPEN covers open and openat, with and without a mode, fortified or not. The calls
// that have one name only, from read to pthread_mutex_lock, hand the hook the C library's
// definition instead: hook(caller, next, arguments...) returns what the entry returns, so that a
// hook can look at the arguments and pass on others (a shorter count, say).
// NOLINTBEGIN(cppcoreguidelines-macro-usage,bugprone-macro-parentheses): each entry needs a name
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdio>

namespace interpose {

// The C library's definition of `name`, the one that the entry of that name stands in front of.
template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The mode argument of an open, there when the flags create a file.
inline mode_t modeOf(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace interpose

#define KAVOPLEX_ENTRY_NAME(name) kavoplex_interposed_##name
#define KAVOPLEX_CALLER __builtin_return_address(0)
#define KAVOPLEX_EXPAND(...) __VA_ARGS__

// An entry that returns `body`, in which `next` is the C library's definition of `name`.
// `parameters` is the call's parenthesised parameter list; `exception` is noexcept, or nothing
// for a call that may be a thread's cancellation point.
#define KAVOPLEX_ENTRY(name, Result, parameters, exception, body)          \
  extern "C" Result KAVOPLEX_ENTRY_NAME(name)                              \
  parameters exception __asm__(#name);                                     \
  extern "C" Result KAVOPLEX_ENTRY_NAME(name)                              \
  parameters exception {                                                   \
    static const auto next = interpose::next<Result(*) parameters>(#name); \
    return body;                                                           \
  }

// The names that glibc gives a call when the caller's time_t is 64 bits wide on a target whose
// own time_t is 32 bits; elsewhere there are none.
#if defined(__GLIBC__) && __TIMESIZE == 32
#define KAVOPLEX_TIME64_ENTRY(entry, hook, name) entry(hook, name)
#else
#define KAVOPLEX_TIME64_ENTRY(entry, hook, name)
#endif

// ---- open, openat ----

#define KAVOPLEX_OPEN_ENTRY(hook, name)                                                      \
  extern "C" int KAVOPLEX_ENTRY_NAME(name)(const char* path, int flags, ...) __asm__(#name); \
  extern "C" int KAVOPLEX_ENTRY_NAME(name)(const char* path, int flags, ...) {               \
    static const auto next = interpose::next<int (*)(const char*, int, ...)>(#name);         \
    va_list arguments;                                                                       \
    va_start(arguments, flags);                                                              \
    const mode_t mode = interpose::modeOf(flags, arguments);                                 \
    va_end(arguments);                                                                       \
    return hook(KAVOPLEX_CALLER, [&] { return next(path, flags, mode); });                   \
  }
#define KAVOPLEX_OPEN_2_ENTRY(hook, name)                    \
  KAVOPLEX_ENTRY(name, int, (const char* path, int flags), , \
                 hook(KAVOPLEX_CALLER, [&] { return next(path, flags); }))
#define KAVOPLEX_OPENAT_ENTRY(hook, name)                                                     \
  extern "C" int KAVOPLEX_ENTRY_NAME(name)(int directory, const char* path, int flags,        \
                                           ...) __asm__(#name);                               \
  extern "C" int KAVOPLEX_ENTRY_NAME(name)(int directory, const char* path, int flags, ...) { \
    static const auto next = interpose::next<int (*)(int, const char*, int, ...)>(#name);     \
    va_list arguments;                                                                        \
    va_start(arguments, flags);                                                               \
    const mode_t mode = interpose::modeOf(flags, arguments);                                  \
    va_end(arguments);                                                                        \
    return hook(KAVOPLEX_CALLER, [&] { return next(directory, path, flags, mode); });         \
  }
#define KAVOPLEX_OPENAT_2_ENTRY(hook, name)                                 \
  KAVOPLEX_ENTRY(name, int, (int directory, const char* path, int flags), , \
                 hook(KAVOPLEX_CALLER, [&] { return next(directory, path, flags); }))
// The 2-suffixed names are what a fortified build calls for an open whose flags it cannot see.
#define KAVOPLEX_INTERPOSE_OPEN(hook)       \
  KAVOPLEX_OPEN_ENTRY(hook, open)           \
  KAVOPLEX_OPEN_ENTRY(hook, open64)         \
  KAVOPLEX_OPEN_2_ENTRY(hook, __open_2)     \
  KAVOPLEX_OPEN_2_ENTRY(hook, __open64_2)   \
  KAVOPLEX_OPENAT_ENTRY(hook, openat)       \
  KAVOPLEX_OPENAT_ENTRY(hook, openat64)     \
  KAVOPLEX_OPENAT_2_ENTRY(hook, __openat_2) \
  KAVOPLEX_OPENAT_2_ENTRY(hook, __openat64_2)

// ---- fcntl, ioctl: hook(caller, command or request, argument, pass) ----

// The argument is an int or a pointer, both passed as a word.
#define KAVOPLEX_CONTROL_ENTRY(hook, name, Command)                                         \
  extern "C" int KAVOPLEX_ENTRY_NAME(name)(int descriptor, Command command,                 \
                                           ...) noexcept __asm__(#name);                    \
  extern "C" int KAVOPLEX_ENTRY_NAME(name)(int descriptor, Command command, ...) noexcept { \
    static const auto next = interpose::next<int (*)(int, Command, ...)>(#name);            \
    va_list arguments;                                                                      \
    va_start(arguments, command);                                                           \
    void* argument = va_arg(arguments, void*);                                              \
    va_end(arguments);                                                                      \
    return hook(KAVOPLEX_CALLER, command, argument,                                         \
                [&] { return next(descriptor, command, argument); });                       \
  }
#define KAVOPLEX_FCNTL_ENTRY(hook, name) KAVOPLEX_CONTROL_ENTRY(hook, name, int)
#define KAVOPLEX_IOCTL_ENTRY(hook, name) KAVOPLEX_CONTROL_ENTRY(hook, name, unsigned long)
#define KAVOPLEX_INTERPOSE_FCNTL(hook) \
  KAVOPLEX_FCNTL_ENTRY(hook, fcntl)    \
  KAVOPLEX_FCNTL_ENTRY(hook, fcntl64)  \
  KAVOPLEX_TIME64_ENTRY(KAVOPLEX_FCNTL_ENTRY, hook, __fcntl_time64)
#define KAVOPLEX_INTERPOSE_IOCTL(hook) \
  KAVOPLEX_IOCTL_ENTRY(hook, ioctl)    \
  KAVOPLEX_TIME64_ENTRY(KAVOPLEX_IOCTL_ENTRY, hook, __ioctl_time64)

// ---- stat, fstat, lstat, fstatat: hook(caller, pass); lstat's hook(caller, path, pass) ----

#define KAVOPLEX_LOOK_ENTRY(hook, name, Where)                     \
  KAVOPLEX_ENTRY(name, int, (Where where, void* status), noexcept, \
                 hook(KAVOPLEX_CALLER, [&] { return next(where, status); }))
#define KAVOPLEX_STAT_ENTRY(hook, name) KAVOPLEX_LOOK_ENTRY(hook, name, const char*)
#define KAVOPLEX_FSTAT_ENTRY(hook, name) KAVOPLEX_LOOK_ENTRY(hook, name, int)
#define KAVOPLEX_LSTAT_ENTRY(hook, name)                                \
  KAVOPLEX_ENTRY(name, int, (const char* path, void* status), noexcept, \
                 hook(KAVOPLEX_CALLER, path, [&] { return next(path, status); }))
#define KAVOPLEX_FSTATAT_ENTRY(hook, name)                                                        \
  KAVOPLEX_ENTRY(name, int, (int directory, const char* path, void* status, int flags), noexcept, \
                 hook(KAVOPLEX_CALLER, [&] { return next(directory, path, status, flags); }))
// A call's entries under its own name, its large-file name and its 64-bit-time name.
#define KAVOPLEX_LOOK_NAMES(entry, hook, name) \
  entry(hook, name) entry(hook, name##64) KAVOPLEX_TIME64_ENTRY(entry, hook, __##name##64_time64)
#define KAVOPLEX_INTERPOSE_STAT(hook) KAVOPLEX_LOOK_NAMES(KAVOPLEX_STAT_ENTRY, hook, stat)
#define KAVOPLEX_INTERPOSE_FSTAT(hook) KAVOPLEX_LOOK_NAMES(KAVOPLEX_FSTAT_ENTRY, hook, fstat)
#define KAVOPLEX_INTERPOSE_LSTAT(hook) KAVOPLEX_LOOK_NAMES(KAVOPLEX_LSTAT_ENTRY, hook, lstat)
#define KAVOPLEX_INTERPOSE_FSTATAT(hook) KAVOPLEX_LOOK_NAMES(KAVOPLEX_FSTATAT_ENTRY, hook, fstatat)

// ---- bind, getsockname, setsockopt, sendmsg, recvmsg: hook(caller, pass) ----

// `parameters` and `arguments` are the call's parenthesised parameter and argument lists.
#define KAVOPLEX_SOCKET_CALL_ENTRY(hook, name, Result, parameters, arguments) \
  KAVOPLEX_ENTRY(name, Result, parameters, noexcept,                          \
                 hook(KAVOPLEX_CALLER, [&] { return next arguments; }))
#define KAVOPLEX_BIND_ENTRY(hook, name)                                                   \
  KAVOPLEX_SOCKET_CALL_ENTRY(hook, name, int,                                             \
                             (int descriptor, const sockaddr* address, socklen_t length), \
                             (descriptor, address, length))
#define KAVOPLEX_GETSOCKNAME_ENTRY(hook, name)                                       \
  KAVOPLEX_SOCKET_CALL_ENTRY(hook, name, int,                                        \
                             (int descriptor, sockaddr* address, socklen_t* length), \
                             (descriptor, address, length))
#define KAVOPLEX_SETSOCKOPT_ENTRY(hook, name)                                       \
  KAVOPLEX_SOCKET_CALL_ENTRY(                                                       \
      hook, name, int,                                                              \
      (int descriptor, int level, int option, const void* value, socklen_t length), \
      (descriptor, level, option, value, length))
#define KAVOPLEX_SENDMSG_ENTRY(hook, name)                                       \
  KAVOPLEX_SOCKET_CALL_ENTRY(hook, name, ssize_t,                                \
                             (int descriptor, const msghdr* message, int flags), \
                             (descriptor, message, flags))
#define KAVOPLEX_RECVMSG_ENTRY(hook, name)                                                      \
  KAVOPLEX_SOCKET_CALL_ENTRY(hook, name, ssize_t, (int descriptor, msghdr* message, int flags), \
                             (descriptor, message, flags))
#define KAVOPLEX_INTERPOSE_BIND(hook) KAVOPLEX_BIND_ENTRY(hook, bind)
#define KAVOPLEX_INTERPOSE_GETSOCKNAME(hook) KAVOPLEX_GETSOCKNAME_ENTRY(hook, getsockname)
// A 64-bit time_t on a 32-bit target changes the time stamps of control messages and of the
// socket options that carry a time: those calls have a name of their own there.
#define KAVOPLEX_INTERPOSE_SETSOCKOPT(hook)   \
  KAVOPLEX_SETSOCKOPT_ENTRY(hook, setsockopt) \
  KAVOPLEX_TIME64_ENTRY(KAVOPLEX_SETSOCKOPT_ENTRY, hook, __setsockopt64)
#define KAVOPLEX_INTERPOSE_SENDMSG(hook) \
  KAVOPLEX_SENDMSG_ENTRY(hook, sendmsg)  \
  KAVOPLEX_TIME64_ENTRY(KAVOPLEX_SENDMSG_ENTRY, hook, __sendmsg64)
#define KAVOPLEX_INTERPOSE_RECVMSG(hook) \
  KAVOPLEX_RECVMSG_ENTRY(hook, recvmsg)  \
  KAVOPLEX_TIME64_ENTRY(KAVOPLEX_RECVMSG_ENTRY, hook, __recvmsg64)

// ---- calls of one name each: hook(caller, next, arguments...) ----

// `arguments` is the parenthesised list of the parameters' names.
#define KAVOPLEX_CALL_ENTRY(hook, name, Result, parameters, arguments, exception) \
  KAVOPLEX_ENTRY(name, Result, parameters, exception,                             \
                 hook(KAVOPLEX_CALLER, next, KAVOPLEX_EXPAND arguments))
// Reads, writes, closes and syncs may be cancellation points.
#define KAVOPLEX_INTERPOSE_READ(hook)                                                    \
  KAVOPLEX_CALL_ENTRY(hook, read, ssize_t, (int descriptor, void* buffer, size_t count), \
                      (descriptor, buffer, count), )
#define KAVOPLEX_INTERPOSE_WRITE(hook)                                                          \
  KAVOPLEX_CALL_ENTRY(hook, write, ssize_t, (int descriptor, const void* buffer, size_t count), \
                      (descriptor, buffer, count), )
#define KAVOPLEX_INTERPOSE_CLOSE(hook) \
  KAVOPLEX_CALL_ENTRY(hook, close, int, (int descriptor), (descriptor), )
#define KAVOPLEX_INTERPOSE_FSYNC(hook) \
  KAVOPLEX_CALL_ENTRY(hook, fsync, int, (int descriptor), (descriptor), )
#define KAVOPLEX_INTERPOSE_FDATASYNC(hook) \
  KAVOPLEX_CALL_ENTRY(hook, fdatasync, int, (int descriptor), (descriptor), )
#define KAVOPLEX_INTERPOSE_FLOCK(hook) \
  KAVOPLEX_CALL_ENTRY(hook, flock, int, (int descriptor, int operation), (descriptor, operation), )
#define KAVOPLEX_INTERPOSE_RENAME(hook) \
  KAVOPLEX_CALL_ENTRY(hook, rename, int, (const char* from, const char* to), (from, to), noexcept)
#define KAVOPLEX_INTERPOSE_RENAMEAT2(hook)                                                        \
  KAVOPLEX_CALL_ENTRY(                                                                            \
      hook, renameat2, int,                                                                       \
      (int fromDirectory, const char* from, int toDirectory, const char* to, unsigned int flags), \
      (fromDirectory, from, toDirectory, to, flags), noexcept)
#define KAVOPLEX_INTERPOSE_RENAMEAT(hook)                                                     \
  KAVOPLEX_CALL_ENTRY(hook, renameat, int,                                                    \
                      (int fromDirectory, const char* from, int toDirectory, const char* to), \
                      (fromDirectory, from, toDirectory, to), noexcept)
#define KAVOPLEX_INTERPOSE_LINKAT(hook)                                                  \
  KAVOPLEX_CALL_ENTRY(                                                                   \
      hook, linkat, int,                                                                 \
      (int fromDirectory, const char* from, int toDirectory, const char* to, int flags), \
      (fromDirectory, from, toDirectory, to, flags), noexcept)
#define KAVOPLEX_INTERPOSE_LINK(hook) \
  KAVOPLEX_CALL_ENTRY(hook, link, int, (const char* from, const char* to), (from, to), noexcept)
#define KAVOPLEX_INTERPOSE_UNLINK(hook) \
  KAVOPLEX_CALL_ENTRY(hook, unlink, int, (const char* path), (path), noexcept)
#define KAVOPLEX_INTERPOSE_UNLINKAT(hook)                                                \
  KAVOPLEX_CALL_ENTRY(hook, unlinkat, int, (int directory, const char* path, int flags), \
                      (directory, path, flags), noexcept)
#define KAVOPLEX_INTERPOSE_ACCESS(hook) \
  KAVOPLEX_CALL_ENTRY(hook, access, int, (const char* path, int mode), (path, mode), noexcept)
#define KAVOPLEX_INTERPOSE_FACCESSAT(hook)                                    \
  KAVOPLEX_CALL_ENTRY(hook, faccessat, int,                                   \
                      (int directory, const char* path, int mode, int flags), \
                      (directory, path, mode, flags), noexcept)
#define KAVOPLEX_INTERPOSE_GETRANDOM(hook)                                                         \
  KAVOPLEX_CALL_ENTRY(hook, getrandom, ssize_t, (void* buffer, size_t length, unsigned int flags), \
                      (buffer, length, flags), )
#define KAVOPLEX_INTERPOSE_SOCKET(hook)                                        \
  KAVOPLEX_CALL_ENTRY(hook, socket, int, (int domain, int type, int protocol), \
                      (domain, type, protocol), noexcept)
#define KAVOPLEX_INTERPOSE_OPENDIR(hook) \
  KAVOPLEX_CALL_ENTRY(hook, opendir, DIR*, (const char* path), (path), )
#define KAVOPLEX_INTERPOSE_FDOPENDIR(hook) \
  KAVOPLEX_CALL_ENTRY(hook, fdopendir, DIR*, (int descriptor), (descriptor), )
#define KAVOPLEX_INTERPOSE_READDIR64(hook) \
  KAVOPLEX_CALL_ENTRY(hook, readdir64, struct dirent64*, (DIR * directory), (directory), )
#define KAVOPLEX_INTERPOSE_CLOSEDIR(hook) \
  KAVOPLEX_CALL_ENTRY(hook, closedir, int, (DIR * directory), (directory), )
#define KAVOPLEX_INTERPOSE_FDOPEN(hook)                                                            \
  KAVOPLEX_CALL_ENTRY(hook, fdopen, FILE*, (int descriptor, const char* mode), (descriptor, mode), \
                      noexcept)
#define KAVOPLEX_INTERPOSE_FFLUSH(hook) \
  KAVOPLEX_CALL_ENTRY(hook, fflush, int, (FILE * stream), (stream), )
#define KAVOPLEX_INTERPOSE_FCLOSE(hook) \
  KAVOPLEX_CALL_ENTRY(hook, fclose, int, (FILE * stream), (stream), )
#define KAVOPLEX_INTERPOSE_PTHREAD_MUTEX_LOCK(hook) \
  KAVOPLEX_CALL_ENTRY(hook, pthread_mutex_lock, int, (pthread_mutex_t * mutex), (mutex), noexcept)
// NOLINTEND(cppcoreguidelines-macro-usage,bugprone-macro-parentheses)
