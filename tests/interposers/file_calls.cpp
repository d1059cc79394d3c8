// SPDX-License-Identifier: MIT
// The interposer of the file calls (file_calls.h says what it does).
#include "file_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fakes.h"
#include "interpose.h"

namespace calls {

bool armed = false;  // counting, and dying at killAt
long counted = 0;
long killAt = 0;  // 0: never
bool recording = false;
std::vector<Event> events;
int renameat2Refusal = 0;
bool linkRefused = false;
bool unknownTypes = false;  // readdir gives DT_UNKNOWN, as some file systems do
std::function<void(unsigned call)> beforeRandom;
bool predictableRandom = false;
std::function<void(const char* path)> afterLstat;  // runs once the name has been looked at
unsigned randomCalls = 0;
long directoriesRead = 0;  // opendir and fdopendir calls

void count() {
  if (armed && ++counted == killAt) {
    _exit(KILLED);
  }
}

void note(const char* call, std::string path, std::string to = {}) {
  if (recording) {
    events.push_back({call, std::move(path), std::move(to)});
  }
}

void noteDescriptor(const char* call, int descriptor) {
  if (recording) {
    note(call, fakes::pathOfDescriptor(descriptor));
  }
}

// The path that `name` names relative to `directory`, as the *at calls take them.
std::string pathAt(int directory, const char* name) {
  return directory == AT_FDCWD || name[0] == '/' ? std::string(name)
                                                 : fakes::pathOfDescriptor(directory) + "/" + name;
}

// A call that is counted only, under whichever name the caller reached it.
template <class Pass>
int countedCall(const void* /*caller*/, Pass pass) {
  count();
  return pass();
}

template <class Pass>
int countedControl(const void* caller, int /*command*/, void* /*argument*/, Pass pass) {
  return countedCall(caller, pass);
}

template <class Pass>
int lookedAtLink(const void* /*caller*/, const char* path, Pass pass) {
  count();
  const int result = pass();
  if (afterLstat) {
    afterLstat(path);
  }
  return result;
}

// The calls of one name each: counted, and given what they are handed.
template <class Next, class... Arguments>
auto passedOn(const void* /*caller*/, Next next, Arguments... arguments) {
  count();
  return next(arguments...);
}

// A write or sync, noted as `call` with the path of its descriptor.
struct Noted {
  const char* call;
  template <class Next, class... Arguments>
  auto operator()(const void* /*caller*/, Next next, int descriptor, Arguments... arguments) const {
    count();
    noteDescriptor(call, descriptor);
    return next(descriptor, arguments...);
  }
};

// A rename or link, refused with `error` while `refused` is set, and noted when it took effect.
struct Placing {
  const char* call;
  const bool& refused;
  int error;
  template <class Next>
  int operator()(const void* /*caller*/, Next next, const char* from, const char* to) const {
    count();
    if (refused) {
      errno = error;
      return -1;
    }
    const int result = next(from, to);
    if (result == 0) {
      note(call, from, to);
    }
    return result;
  }
};
const bool NEVER_REFUSED = false;

// The same, for renameat and linkat, which name both files relative to a directory.
struct PlacingAt {
  const char* call;
  const bool& refused;
  int error;
  template <class Next, class... Flags>
  int operator()(const void* /*caller*/, Next next, int fromDirectory, const char* from,
                 int toDirectory, const char* to, Flags... flags) const {
    count();
    if (refused) {
      errno = error;
      return -1;
    }
    const int result = next(fromDirectory, from, toDirectory, to, flags...);
    if (result == 0) {
      note(call, pathAt(fromDirectory, from), pathAt(toDirectory, to));
    }
    return result;
  }
};

template <class Next>
int renamedAt(const void* /*caller*/, Next next, int fromDirectory, const char* from,
              int toDirectory, const char* to, unsigned int flags) {
  count();
  if (renameat2Refusal != 0 && flags != 0) {
    errno = renameat2Refusal;
    return -1;
  }
  const int result = next(fromDirectory, from, toDirectory, to, flags);
  if (result == 0) {
    note("rename", pathAt(fromDirectory, from), pathAt(toDirectory, to));
  }
  return result;
}

template <class Next>
ssize_t drawn(const void* /*caller*/, Next next, void* buffer, size_t length, unsigned int flags) {
  count();
  const unsigned call = randomCalls++;
  if (beforeRandom) {
    beforeRandom(call);
  }
  if (!predictableRandom) {
    return next(buffer, length, flags);
  }
  std::memset(buffer, static_cast<int>(0x11U * (call + 1) & 0xffU), length);
  return static_cast<ssize_t>(length);
}

// opendir with a path, fdopendir with a descriptor.
template <class Next, class Directory>
DIR* directoryOpened(const void* /*caller*/, Next next, Directory directory) {
  count();
  ++directoriesRead;
  return next(directory);
}

template <class Next>
struct dirent64* entryRead(const void* /*caller*/, Next next, DIR* directory) {
  count();
  struct dirent64* entry = next(directory);
  if (entry != nullptr && unknownTypes) {
    entry->d_type = DT_UNKNOWN;
  }
  return entry;
}

// A stream's buffered bytes reach its file through the C library's own write, where no
// interposer stands: its close is the write.
template <class Next>
int streamClosed(const void* /*caller*/, Next next, FILE* stream) {
  count();
  noteDescriptor("write", fileno(stream));
  return next(stream);
}

}  // namespace calls

// The C library names these parameters with reserved identifiers.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
KAVOPLEX_INTERPOSE_OPEN(calls::countedCall)
KAVOPLEX_INTERPOSE_FCNTL(calls::countedControl)
KAVOPLEX_INTERPOSE_FSTAT(calls::countedCall)
KAVOPLEX_INTERPOSE_FSTATAT(calls::countedCall)
KAVOPLEX_INTERPOSE_LSTAT(calls::lookedAtLink)
KAVOPLEX_INTERPOSE_STAT(calls::countedCall)
KAVOPLEX_INTERPOSE_READ(calls::passedOn)
KAVOPLEX_INTERPOSE_WRITE(calls::Noted{"write"})
KAVOPLEX_INTERPOSE_CLOSE(calls::passedOn)
KAVOPLEX_INTERPOSE_FSYNC(calls::Noted{"fsync"})
KAVOPLEX_INTERPOSE_FDATASYNC(calls::Noted{"fsync"})
KAVOPLEX_INTERPOSE_RENAME((calls::Placing{"rename", calls::NEVER_REFUSED, 0}))
KAVOPLEX_INTERPOSE_RENAMEAT2(calls::renamedAt)
KAVOPLEX_INTERPOSE_RENAMEAT((calls::PlacingAt{"rename", calls::NEVER_REFUSED, 0}))
KAVOPLEX_INTERPOSE_LINK((calls::Placing{"link", calls::linkRefused, EPERM}))
KAVOPLEX_INTERPOSE_LINKAT((calls::PlacingAt{"link", calls::linkRefused, EPERM}))
KAVOPLEX_INTERPOSE_UNLINK(calls::passedOn)
KAVOPLEX_INTERPOSE_UNLINKAT(calls::passedOn)
KAVOPLEX_INTERPOSE_FLOCK(calls::passedOn)
KAVOPLEX_INTERPOSE_ACCESS(calls::passedOn)
KAVOPLEX_INTERPOSE_FACCESSAT(calls::passedOn)
KAVOPLEX_INTERPOSE_GETRANDOM(calls::drawn)
KAVOPLEX_INTERPOSE_OPENDIR(calls::directoryOpened)
KAVOPLEX_INTERPOSE_FDOPENDIR(calls::directoryOpened)
KAVOPLEX_INTERPOSE_READDIR64(calls::entryRead)
KAVOPLEX_INTERPOSE_CLOSEDIR(calls::passedOn)
KAVOPLEX_INTERPOSE_FDOPEN(calls::passedOn)
KAVOPLEX_INTERPOSE_FCLOSE(calls::streamClosed)
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
