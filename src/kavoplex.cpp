// SPDX-License-Identifier: MIT
// kavoplex: answers, for the other processes on the set, what the device is and what state it
// is in. Every exported function runs to completion on the caller's thread, works on the
// caller's buffers, releases everything it opened before it returns and never throws.
//
// Contents, in the order of the sections below:
//   Diagnostics                     logLine and the logging library's gate
//   Resources                       Descriptor, File and the readers of the fixed paths
//   Files replaced whole            FileReplacement and storeWholeFile
//   Libraries loaded at first use   the loader, the symbol lists, the .note.dlopen note
//   Local settings                  getCountryID, getLanguage
//   Storage                         getStoreStatus
//   Hardware MAC address            HW_GetFullHWMac
//   Network status: probes          ETH_DEV and the interface probes
//   nl80211                         the signal and network name where the wireless
//                                   extensions are refused
//   Network status                  getNetStatus, NetworkOk, GetSSID, getWirelessSource
//   Device identity                 GenerateDeviceId, GetDeviceGuid, readStrFromFile,
//                                   GenerateSystemTime, GetDeviceGuidwithUrl
//   Application identifiers         kavoplexAppId, kavoplexResetAppIds, kavoplexLimitTracking
//   System clock                    SysTimeInvalid, SyncTime
//   The build                       kavoplexVersion
//   Device serial: response file    getParseFileSize, parse_DevSerial_File
//   Device serial: fetch            voplex_getDomainName, getDeviceSerialFromQuenMedia
//   Device serial: stored serial    voplex_getDeviceSerial, QN_DEVICE_GET_DEVICEID
//   Change monitor                  kavoplexMonitorNew, kavoplexMonitorDescriptor,
//                                   kavoplexMonitorTimeout, kavoplexMonitorDrain,
//                                   kavoplexMonitorFree
//
// How failures travel. The exported functions return int statuses: the named ones of the header,
// through which the platform libraries' and libcurl's own codes pass unchanged. So do the
// file-private workers that do an exported function's work, each with that function's statuses
// and lines: readSettingCode (getCountryID, getLanguage), generateDeviceId and recordStatus
// (GenerateDeviceId), readIntoBuffer (readStrFromFile), parseResponse (parse_DevSerial_File),
// formDomainName (voplex_getDomainName), readStoredSerial (voplex_getDeviceSerial), loadSecret
// (kavoplexAppId) and readLimitTracking (kavoplexLimitTracking). A caller with a set of its own
// maps their statuses to it, and where it answers with one of their numbers as its own, a
// static_assert holds the two names equal. fileSizeOf gives getParseFileSize's answer, a size.
// Elsewhere inside, a step that can fail returns bool (false: failed) or an owner that is empty
// when it failed (Descriptor, File, XmlDocument), with errno as the failing call left it where a
// message shows it; a step whose outcomes its caller tells apart returns an enum class that names
// them. Two kinds keep more: a read returns what it got (ReadResult: the bytes, and the error
// that ended it early), and the digests (Md5, HmacSha256) keep their first failure until
// finish() reports it, as a stream keeps its error flag. An exported function that
// others here use is a wrapper of a file-private one, which they call instead, so no call of the
// library's own leaves it.
//
// A caller's buffer is checked in one form, against the header's smallest size:
// `buffer == nullptr || size < KAVOPLEX_..._SIZE`, the null test first. GetDeviceGuid and
// GetDeviceGuidwithUrl test the size alone first and a null buffer only after their files'
// work, whose failures their callers see first.

// The digests take libcrypto's own MD5 and SHA-256 functions, deprecated in favour of digest and
// MAC contexts (EVP), which allocate at the start of every digest: see Md5 and HmacSha256.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "kavoplex.h"

#include <curl/curl.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <hw.h>
#include <kavoplex_libraries.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <link.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>
#include <logLevel.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pthread.h>
#include <qnsdk.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <unistd.h>

#ifndef KAVOPLEX_HAVE_RENAMEAT2
#include <linux/fs.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

// ---- Diagnostics: whether a statement may write its line, and the line it writes ----

namespace {

// A level's number is both its ANSI colour and its threshold: a line is written when the
// logging library's level, taken unsigned, is at least that number.
constexpr unsigned LOG_LEVEL_ERROR = 31;
constexpr unsigned LOG_LEVEL_INFO = 33;
constexpr unsigned LOG_LEVEL_DEBUG = 37;

constexpr int LOG_MODULE_SYS = 1;

constexpr const char* levelLetter(unsigned level) {
  return level == LOG_LEVEL_ERROR ? "E" : level == LOG_LEVEL_INFO ? "I" : "D";
}

// Asks the logging library afresh for every statement. The level is asked first, and the module
// permission only when the level lets the line through. errno is kept for the messages that show
// the failing call's error text.
bool logGateOpen(unsigned level) {
  const int savedErrno = errno;
  const bool open = getLogLevel() > level - 1 && checkModulePermitionByID(LOG_MODULE_SYS) != 0;
  errno = savedErrno;
  return open;
}

}  // namespace

// One coloured line on standard error; the message's arguments are evaluated only when the line
// is written. The build maps __FILE__ to the path relative to the project.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): the line needs the statement's own position
#define logLine(level, format, ...)                                                        \
  do {                                                                                     \
    if (logGateOpen(level)) {                                                              \
      std::fprintf(stderr, "\x1b[40;%dm[%s][%s][%s:%d] " format "\n\x1b[0m",               \
                   static_cast<int>(level), "SYS", levelLetter(level), __FILE__, __LINE__, \
                   ##__VA_ARGS__);                                                         \
    }                                                                                      \
  } while (false)

// ---- Resources owned for the length of one call ----

namespace {

struct FileDeleter {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileDeleter>;

struct DirectoryDeleter {
  void operator()(DIR* directory) const noexcept { closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryDeleter>;

// Closes now and tells whether everything buffered has reached the file.
bool closeFile(File& file) { return std::fclose(file.release()) == 0; }

// A file descriptor or socket, closed when its owner goes. It moves: whatever opens one returns
// its owner, so ownership passes by value and every path closes the descriptor exactly once.
class Descriptor {
 public:
  Descriptor() noexcept = default;
  explicit Descriptor(int descriptor) noexcept : descriptor_(descriptor) {}
  ~Descriptor() {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : descriptor_(other.release()) {}
  // The one held before is closed; a long-lived owner (the change monitor's) takes a new one.
  Descriptor& operator=(Descriptor&& other) noexcept {
    Descriptor before(std::move(*this));
    descriptor_ = other.release();
    return *this;
  }

  bool isOpen() const noexcept { return descriptor_ >= 0; }
  int get() const noexcept { return descriptor_; }
  // Closes now and tells whether everything written has been accepted.
  bool close() noexcept { return ::close(release()) == 0; }

 private:
  friend File streamOver(Descriptor descriptor, const char* mode);
  friend Directory listingOver(Descriptor descriptor);
  int release() noexcept { return std::exchange(descriptor_, -1); }

  int descriptor_ = -1;
};

// A stream that takes the descriptor over; when none can be made, the descriptor is closed.
File streamOver(Descriptor descriptor, const char* mode) {
  File stream(descriptor.isOpen() ? fdopen(descriptor.get(), mode) : nullptr);
  if (stream) {
    descriptor.release();
  }
  return stream;
}

// A listing of the directory that takes the descriptor over; when none can be made, the
// descriptor is closed.
Directory listingOver(Descriptor descriptor) {
  Directory listing(descriptor.isOpen() ? fdopendir(descriptor.get()) : nullptr);
  if (listing) {
    descriptor.release();
  }
  return listing;
}

// Opens `path` for reading without waiting for a writer or a device, whatever is there.
Descriptor openWithoutWaiting(const char* path, int flags = 0) {
  return Descriptor(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags));
}

// Opens one of the library's fixed paths for reading. Other processes can put anything there: a
// FIFO or a device would block the caller or never end, so only a regular file is taken (errno
// EISDIR for a directory, EINVAL for anything else); none is open otherwise. `size`, if given,
// gets the file's size as it was opened (0 for the kernel's tables, which show none).
Descriptor openRegularFile(const char* path, int flags = 0, size_t* size = nullptr) {
  Descriptor descriptor = openWithoutWaiting(path, flags);
  struct stat status {};
  if (!descriptor.isOpen() || fstat(descriptor.get(), &status) != 0) {
    return {};
  }
  if (!S_ISREG(status.st_mode)) {
    descriptor.close();
    errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return {};
  }
  if (size != nullptr) {
    *size = static_cast<size_t>(status.st_size);
  }
  return descriptor;
}

// What a read of the start of a file gave: the bytes read, and the error that ended the read
// before the count (0 when the count was reached or the file ended).
struct ReadResult {
  size_t bytes;
  int error;
};

// Reads up to `count` bytes from the descriptor's position, until the count or the end of the
// file, as a buffered read would, but straight into `buffer`: the small readers take only a few
// bytes and need no stream. A read interrupted by a signal is retried. A file whose size was
// taken as it was opened (`fileSize`, 0 if none) ends there: no further read is made to be told
// so, unless a read came short of it.
ReadResult readUpTo(int descriptor, void* buffer, size_t count, size_t fileSize = 0) {
  auto* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count && (fileSize == 0 || done < fileSize)) {
    const ssize_t got = ::read(descriptor, bytes + done, count - done);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      return {done, errno};
    }
  }
  return {done, 0};
}
}  // namespace

// ---- Files replaced whole: the device ID record, the seed time and the stored answer ----
//
// A writer never changes one of these files in place. It writes a new sibling file beside the
// target, created exclusively, and gives it the target's name with one rename, so a reader sees
// the old file or the new one, never a part, and never none where one existed. Every step after
// the target's directory is opened (the sweep, the creation, the rename, the removal and the
// sync) is made relative to that one descriptor, so a component of the path that another process
// swaps meanwhile leads nowhere else. The set loses /tmp at every power-off; every other
// directory is flash that keeps what was written, where the sibling's bytes are synced before the
// rename and the directory after it, so that a power cut, too, leaves the old file or the new
// one, never an empty one; a sync that fails there is a failed write.

namespace {

// Room for the name of a file made beside one of the library's fixed paths.
constexpr size_t SIBLING_PATH_SIZE = 64;
constexpr size_t SIBLING_SUFFIX_DIGITS = 8;

// Whether what is written has to survive a power cut: files in /tmp, which the set loses at
// every power-off anyway, are never synced.
enum class Durability { VOLATILE, PERSISTENT };

// Whether a writer keeps every other writer of the file out while it looks at the target and
// puts its own file in place. A file that the first of several writers makes and that others
// replace on purpose needs it: between one writer's look and its rename, another's file could
// come and be replaced unseen. The others replace whatever is there and need no lock.
enum class Exclusion { NONE, DIRECTORY_LOCK };

// A file that the library replaces whole, with what its writers share in this process.
struct ReplacedFile {
  const char* path;
  Durability durability;
  Exclusion exclusion = Exclusion::NONE;
  // Less the process's umask, as for any file the process creates: most are read by other
  // processes, whoever made them.
  mode_t mode = 0666;
  pthread_mutex_t sweepLock = PTHREAD_MUTEX_INITIALIZER;
  pid_t sweptBy = 0;  // the process that has cleared away what killed writers left beside it
};

// The directory of `target` ("/" for a file at the top) and where its own name begins; null
// when `target` has no directory that fits.
const char* splitPath(const char* target, char (&directory)[SIBLING_PATH_SIZE]) {
  const char* slash = std::strrchr(target, '/');
  if (slash == nullptr || static_cast<size_t>(slash - target) >= sizeof directory) {
    return nullptr;
  }
  const size_t length = slash == target ? 1 : static_cast<size_t>(slash - target);
  std::memcpy(directory, target, length);
  directory[length] = '\0';
  return slash + 1;
}

// The directory that holds `target`, opened once for every step of a write. It is opened for
// reading, not only as a path: the sweep lists it and a write on flash syncs it.
Descriptor openDirectoryOf(const char* target) {
  char directory[SIBLING_PATH_SIZE] = {};
  return splitPath(target, directory) != nullptr
             ? Descriptor(::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC))
             : Descriptor();
}

// The name of a file within its directory, for a path that has one.
const char* nameWithin(const char* path) { return std::strrchr(path, '/') + 1; }

// Whether `name` is "<base>." followed by a sibling file's eight hexadecimal digits.
bool isSiblingName(const char* name, const char* base, size_t baseLength) {
  if (std::strncmp(name, base, baseLength) != 0 || name[baseLength] != '.') {
    return false;
  }
  const char* digits = name + baseLength + 1;
  size_t count = 0;
  while (count < SIBLING_SUFFIX_DIGITS &&
         std::isxdigit(static_cast<unsigned char>(digits[count]))) {
    ++count;
  }
  return count == SIBLING_SUFFIX_DIGITS && digits[count] == '\0';
}

// Whether the entry may be a sibling that a killed writer left: writers make only regular
// files, and a symlink at such a name is planted. Directories, FIFOs and the rest are left alone
// unopened, so that no one can make a sweep slow by planting thousands of them.
bool mayBeLeftBehind(int directory, const dirent& entry) {
  if (entry.d_type == DT_REG || entry.d_type == DT_LNK) {
    return true;
  }
  struct stat status {};
  return entry.d_type == DT_UNKNOWN &&
         fstatat(directory, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode));
}

// Removes the sibling `name` in `directory` unless a writer still holds it. Each writer keeps its
// sibling locked until it has been renamed or removed, and a lock goes with its process, so a
// sibling that can be locked was left by a writer killed before it finished. A symlink at such a
// name is no writer's: they only create regular files.
void removeIfAbandoned(int directory, const char* name) {
  const Descriptor sibling(openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const bool abandoned =
      sibling.isOpen() ? flock(sibling.get(), LOCK_EX | LOCK_NB) == 0 : errno == ELOOP;
  if (abandoned) {
    unlinkat(directory, name, 0);
  }
}

// Removes the sibling files of `base` in `directory` that killed writers left behind. It reads
// the whole directory, which in /tmp holds every process's sockets, locks and caches: thousands
// of entries cost milliseconds (see sweepOnceInThisProcess). The listing has a descriptor of its
// own, so that its reading position is no one else's.
void removeStaleSiblings(int directory, const char* base) {
  const Directory listing(
      listingOver(Descriptor(openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))));
  if (!listing) {
    return;
  }
  const size_t baseLength = std::strlen(base);
  while (const dirent* entry = readdir(listing.get())) {
    if (isSiblingName(entry->d_name, base, baseLength) && mayBeLeftBehind(directory, *entry)) {
      removeIfAbandoned(directory, entry->d_name);
    }
  }
}

// Locks a sibling file just created and tells whether it is still in place. Another writer
// clearing away stale siblings may open it before the lock is taken: it then holds the lock or
// has already removed the file, and this one must not be used. Never waits: any process that
// can read the file could hold its lock for ever.
bool lockNewSibling(int descriptor) {
  struct stat status {};
  return flock(descriptor, LOCK_EX | LOCK_NB) == 0 && fstat(descriptor, &status) == 0 &&
         status.st_nlink > 0;
}

// Clears away what killed writers left beside the target, at the first write of each process
// (a forked child included): only a writer killed before it finished leaves a sibling, so a
// process that has swept once has nothing more to find of its own, and every write after its
// first costs the same however many entries the directory holds. What another process's killed
// writer leaves later is cleared by the next process that writes the target, at the latest after
// the next power-off, when every process starts afresh (and /tmp is empty). Two threads that
// write at once at a process's start may both sweep, which is harmless: sweeps never remove a
// live writer's locked sibling. The lock is held only to read and note who swept, never across
// the sweep, so that no fork meanwhile leaves it taken in the child.
void sweepOnceInThisProcess(ReplacedFile& target, int directory) {
  const pid_t self = getpid();
  pthread_mutex_lock(&target.sweepLock);
  const bool swept = target.sweptBy == self;
  target.sweptBy = self;
  pthread_mutex_unlock(&target.sweepLock);
  if (!swept) {
    removeStaleSiblings(directory, nameWithin(target.path));
  }
}

// A new file in `directory` beside `target`, named "<target>.XXXXXXXX" (its whole path is left
// in `path`), that no one else holds: it is created exclusively, so nothing planted at that name
// beforehand, symlink or not, is ever opened. It has the target's mode from its creation on, so
// what it becomes was never readable by more than the target may be. It stays locked
// while a descriptor of it is open (see `duplicateOf`), so the caller keeps one open until it
// has renamed or removed the file. None is open, and `path` is empty, when no such file can be
// made.
Descriptor createSiblingFile(ReplacedFile& target, int directory, int accessMode,
                             char (&path)[SIBLING_PATH_SIZE]) {
  constexpr unsigned ATTEMPTS = 100;
  sweepOnceInThisProcess(target, directory);
  for (unsigned attempt = 0; attempt < ATTEMPTS; ++attempt) {
    // The name only has to avoid clashes; the exclusive creation is what makes the file safe.
    unsigned word = 0;
    if (getrandom(&word, sizeof word, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof word)) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      word = static_cast<unsigned>(getpid()) * 2654435761U ^ static_cast<unsigned>(now.tv_nsec) ^
             attempt;
    }
    std::snprintf(path, sizeof path, "%s.%0*x", target.path,
                  static_cast<int>(SIBLING_SUFFIX_DIGITS), word);
    const char* name = nameWithin(path);
    Descriptor descriptor(
        openat(directory, name, accessMode | O_CREAT | O_EXCL | O_CLOEXEC, target.mode));
    if (!descriptor.isOpen()) {
      if (errno != EEXIST) {
        break;
      }
    } else if (lockNewSibling(descriptor.get())) {
      return descriptor;
    } else {
      unlinkat(directory, name, 0);
    }
  }
  // The last name tried is another writer's file, or none.
  path[0] = '\0';
  return {};
}

// Another descriptor of the same open file, sharing its lock: a sibling file can be written and
// closed through one while the other keeps it locked until it is renamed or removed.
Descriptor duplicateOf(const Descriptor& descriptor) {
  return descriptor.isOpen() ? Descriptor(fcntl(descriptor.get(), F_DUPFD_CLOEXEC, 0))
                             : Descriptor();
}

bool writeAll(int descriptor, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(descriptor, bytes, length);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// What a no-replace rename or link gave: the name taken, a file already there, a refusal of a
// file system that cannot do it, or a failure.
enum class NoReplace { PLACED, TAKEN, UNSUPPORTED, FAILED };

NoReplace noReplaceOutcome(bool done, bool unsupported) {
  if (done) {
    return NoReplace::PLACED;
  }
  if (errno == EEXIST) {
    return NoReplace::TAKEN;
  }
  return unsupported ? NoReplace::UNSUPPORTED : NoReplace::FAILED;
}

// A rename within one directory that never replaces a name: the C library's renameat2, or the
// system call itself where the C library has no wrapper for it (glibc before 2.28, musl).
int renameNoReplace(int directory, const char* from, const char* to) {
#ifdef KAVOPLEX_HAVE_RENAMEAT2
  return renameat2(directory, from, directory, to, RENAME_NOREPLACE);
#else
  return static_cast<int>(syscall(SYS_renameat2, directory, from, directory, to, RENAME_NOREPLACE));
#endif
}

// renameat2's no-replace flag is refused by kernels before it came (ENOSYS), by file systems
// that lack it (EINVAL) and by the system-call filters of sandboxed processes, which answer EPERM
// for a call they refuse. A rename that the file system itself forbids (EPERM in a sticky
// directory) meets the same refusal on the next ways.
NoReplace renameUnlessTaken(int directory, const char* from, const char* to) {
  const bool done = renameNoReplace(directory, from, to) == 0;
  return noReplaceOutcome(done, errno == EINVAL || errno == ENOSYS || errno == EPERM);
}

// A hard link is refused by file systems without them: EPERM by the book (and by security
// modules), EOPNOTSUPP and ENOSYS by drivers and user-space file systems without the operation,
// EXDEV by those that cannot link within a mount. Any other error (EIO, ENOSPC, EMLINK, ...) is
// a failure of this write, which any other way would meet too. The sibling's own name is dropped
// once the link stands.
NoReplace linkUnlessTaken(int directory, const char* from, const char* to) {
  if (linkat(directory, from, directory, to, 0) == 0) {
    unlinkat(directory, from, 0);
    return NoReplace::PLACED;
  }
  return noReplaceOutcome(
      false, errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EXDEV);
}

// An exclusive lock of a directory, let go when its owner goes. Writers hold it only to look at
// their target and put their file in place, a few calls, so it comes within microseconds; any
// process that can open the directory could hold it for ever, though, so the wait ends after
// about a second. It costs a writer two calls (flock, then its release) when no one else holds it.
class DirectoryLock {
 public:
  explicit DirectoryLock(int directory) : directory_(directory), held_(take(directory)) {}
  ~DirectoryLock() {
    if (held_) {
      flock(directory_, LOCK_UN);
    }
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  bool held() const { return held_; }

 private:
  static bool take(int directory) {
    constexpr unsigned ATTEMPTS = 1000;
    constexpr timespec PAUSE = {0, 1000000};
    for (unsigned attempt = 0; attempt < ATTEMPTS; ++attempt) {
      if (flock(directory, LOCK_EX | LOCK_NB) == 0) {
        return true;
      }
      if (errno != EWOULDBLOCK) {
        return false;
      }
      nanosleep(&PAUSE, nullptr);
    }
    return false;
  }

  int directory_;
  bool held_;
};

// Whether the names in `directory` have reached the disk. A file system that cannot sync
// directories refuses with EINVAL: what it keeps of a rename is then beyond any writer's reach.
bool directorySynced(int directory) { return fsync(directory) == 0 || errno == EINVAL; }

// How a new file takes the target's place: over whatever is there, or only while no file is
// there, for a file that must be made once, where the first of several writers that meet wins
// (a file whose writers keep each other out, Exclusion::DIRECTORY_LOCK: the last way to place it
// looks and then renames).
enum class Placement { REPLACING, UNLESS_PRESENT };

// What became of a new file: in place, not needed since a file is already there, or lost.
enum class Placed { NEW, ALREADY_THERE, FAILED };

// The one way to replace a file whole: an exclusive, locked sibling of the target, written, then
// either put in the target's place (commit) or removed (discard, also when the owner goes).
class FileReplacement {
 public:
  FileReplacement(ReplacedFile& target, int accessMode)
      : target_(target),
        directory_(openDirectoryOf(target.path)),
        lock_(directory_.isOpen() ? createSiblingFile(target, directory_.get(), accessMode, path_)
                                  : Descriptor()) {}
  ~FileReplacement() { discard(); }
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  FileReplacement(FileReplacement&&) = delete;
  FileReplacement& operator=(FileReplacement&&) = delete;

  bool created() const { return lock_.isOpen(); }
  const char* path() const { return path_; }

  // Writes all of `bytes` through a descriptor of its own, closed at once, so that a write lost
  // on the way shows here.
  bool write(const char* bytes, size_t length) {
    Descriptor writer = duplicateOf(lock_);
    return writer.isOpen() && writeAll(writer.get(), bytes, length) && writer.close();
  }

  // The new file as a stream that owns a descriptor of its own (null when none can be had). The
  // caller closes it, and checks that close, before the commit.
  File openStream(const char* mode) { return streamOver(duplicateOf(lock_), mode); }

  // Puts the written file in the target's place, as `placement` says, and tells whether the
  // target now holds a whole file (this one, or the one already there) that lasts; if not, the
  // target is left as it was, unless only the directory's sync failed after the rename. A file
  // that is not needed or not placed is removed.
  bool commit(Placement placement) {
    const bool persistent = target_.durability == Durability::PERSISTENT;
    const bool ready = created() && (!persistent || fsync(lock_.get()) == 0);
    const Placed placed = ready ? placeAmongWriters(placement) : Placed::FAILED;
    if (placed != Placed::NEW) {
      discard();
      return placed == Placed::ALREADY_THERE;
    }
    path_[0] = '\0';
    // The new name lasts only once the directory holding it is synced: every reader already sees
    // the new file, but until then a power cut may bring the old one back, so a failed sync is a
    // failed write.
    return !persistent || directorySynced(directory_.get());
  }

  // Removes the new file, if it is still there, and lets its lock go.
  void discard() {
    if (path_[0] != '\0') {
      unlinkat(directory_.get(), name(), 0);
      path_[0] = '\0';
    }
    if (lock_.isOpen()) {
      lock_.close();
    }
  }

 private:
  // The new file's name in the target's directory.
  const char* name() const { return nameWithin(path_); }

  // The placing, under the directory's lock where the file's writers keep each other out; the
  // directory's sync comes after, without the lock. A lock that cannot be had fails the write.
  Placed placeAmongWriters(Placement placement) {
    if (target_.exclusion == Exclusion::NONE) {
      return place(placement);
    }
    const DirectoryLock lock(directory_.get());
    return lock.held() ? place(placement) : Placed::FAILED;
  }

  Placed place(Placement placement) {
    const int directory = directory_.get();
    const char* target = nameWithin(target_.path);
    if (placement == Placement::REPLACING) {
      return renameat(directory, name(), directory, target) == 0 ? Placed::NEW : Placed::FAILED;
    }
    NoReplace outcome = renameUnlessTaken(directory, name(), target);
    if (outcome == NoReplace::UNSUPPORTED) {
      outcome = linkUnlessTaken(directory, name(), target);
    }
    switch (outcome) {
      case NoReplace::PLACED:
        return Placed::NEW;
      case NoReplace::FAILED:
        return Placed::FAILED;
      case NoReplace::TAKEN:
      case NoReplace::UNSUPPORTED:
        break;
    }
    return placeIfNoFileThere(directory, target);
  }

  // Where the file system can neither rename nor link without replacing, or a name is there
  // already, the name is looked at and then taken. Every writer of such a file holds the
  // directory's lock while it places its own (placeAmongWriters), so nothing comes between the
  // look and the rename, and of writers that meet only the first takes the name. A name that
  // leads to no file, as a dangling symlink, holds none: it is replaced.
  Placed placeIfNoFileThere(int directory, const char* target) {
    if (faccessat(directory, target, F_OK, 0) == 0) {
      return Placed::ALREADY_THERE;
    }
    return renameat(directory, name(), directory, target) == 0 ? Placed::NEW : Placed::FAILED;
  }

  const ReplacedFile& target_;
  Descriptor directory_;
  char path_[SIBLING_PATH_SIZE] = {};
  Descriptor lock_;
};

enum class Stored { WHOLE, NOT_CREATED, NOT_WRITTEN };

// Puts `bytes` in place as the file `target`, whole, as `placement` says; a symlink planted at
// either name is never followed. WHOLE when the target holds a whole file afterwards (for
// UNLESS_PRESENT, possibly one that was already there); on a failure `target` is as it was, or
// holds the new file when only the directory's sync failed.
Stored storeWholeFile(ReplacedFile& target, const char* bytes, size_t length,
                      Placement placement = Placement::REPLACING) {
  FileReplacement replacement(target, O_WRONLY);
  if (!replacement.created()) {
    return Stored::NOT_CREATED;
  }
  return replacement.write(bytes, length) && replacement.commit(placement) ? Stored::WHOLE
                                                                           : Stored::NOT_WRITTEN;
}

}  // namespace

// ---- Libraries loaded at first use: libcurl, libxml2, libcrypto and libnl ----
//
// Most processes that link this library only ever ask a cheap question, so the heavy libraries
// are not linked: each is opened by its SONAME the first time a function needs it, once per
// process, and stays loaded. Every function taken from one is a sym_ pointer filled from its
// library's table, at the symbol version that the library this build found gives it, so a
// library build without that version fails loudly instead of binding silently; a function of a
// library without version nodes (libxml2 from 2.14 on) is taken by its name.

namespace {

// Room for the loader's reason, kept for every later call that needs the library.
constexpr size_t LOAD_FAILURE_TEXT_SIZE = 256;

// One function (or, for xmlFree, variable) taken from a library, and the sym_ pointer it fills.
struct LibrarySymbol {
  const char* name;
  const char* version;
  void* slot;
};

// Which calls say that a library cannot be used: every call that needed it, or only the first.
enum class FailureLine { EVERY_CALL, FIRST_CALL };

struct OptionalLibrary {
  const char* soname;
  const LibrarySymbol* symbols;
  size_t symbolCount;
  // The library's own one-time set-up, made once its functions are there; none if null.
  void (*setUp)() = nullptr;
  FailureLine failureLine = FailureLine::EVERY_CALL;
  // A lock rather than pthread_once: the thread checkers (helgrind) see the order a lock makes
  // between the thread that opens the library and the others, and cannot see pthread_once's.
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  bool opened = false;
  bool usable = false;
  char failure[LOAD_FAILURE_TEXT_SIZE] = {};
};

#ifdef KAVOPLEX_HAVE_DLADDR1
// Whether an object defines symbol versions: a program or a preloaded shim has none, a library
// built with version nodes has.
bool definesVersions(const link_map* object) {
  for (const ElfW(Dyn)* entry = object->l_ld; entry->d_tag != DT_NULL; ++entry) {
    if (entry->d_tag == DT_VERDEF) {
      return true;
    }
  }
  return false;
}

// Whether a definition comes from an object that the process puts in front of the library on
// purpose: the program itself or a preloaded shim, neither of which defines symbol versions.
bool isInterposer(void* definition) {
  Dl_info info{};
  link_map* object = nullptr;
  return dladdr1(definition, &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) != 0 &&
         object != nullptr && !definesVersions(object);
}
#else
// Without the loader's lookup of the object that defines an address (musl), a shim
// cannot be told from another library of the same names: the library's own definition is used.
bool isInterposer(void* /*definition*/) { return false; }
#endif

// The library's definition at the version this build found, by name alone if none, or where the
// C library's loader knows no symbol versions (musl: it binds every name to its one definition).
void* definitionIn(void* library, const LibrarySymbol& symbol) {
#ifdef KAVOPLEX_HAVE_DLVSYM
  if (symbol.version != nullptr) {
    return dlvsym(library, symbol.name, symbol.version);
  }
#endif
  return dlsym(library, symbol.name);
}

// The library's definition at the version this build found (by name alone if none), unless an
// interposer provides one ahead of the library: that one is used, as with ordinary linking. Null,
// with dlerror() saying why, when the library lacks it.
void* lookUp(void* library, const LibrarySymbol& symbol) {
  void* const linked = definitionIn(library, symbol);
  if (linked == nullptr) {
    return nullptr;
  }
  void* const first = dlsym(RTLD_DEFAULT, symbol.name);
  return first != nullptr && first != linked && isInterposer(first) ? first : linked;
}

void keepFailure(OptionalLibrary& library) {
  const char* reason = dlerror();
  std::snprintf(library.failure, sizeof library.failure, "%s",
                reason != nullptr ? reason : "unknown error");
}

// Opened into the global scope, so that a shim in front of one of its functions finds it with
// dlsym(RTLD_NEXT, ...). Never closed: pointers into it live as long as the process.
void openLibrary(OptionalLibrary& library) {
  void* const handle = dlopen(library.soname, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    keepFailure(library);
    return;
  }
  for (size_t i = 0; i < library.symbolCount; ++i) {
    const LibrarySymbol& symbol = library.symbols[i];
    void* const address = lookUp(handle, symbol);
    if (address == nullptr) {
      keepFailure(library);
      return;
    }
    std::memcpy(symbol.slot, &address, sizeof address);
  }
  if (library.setUp != nullptr) {
    library.setUp();
  }
  library.usable = true;
}

// Whether the library's functions can be called, opening it at the first call in the process
// (every thread that gets there meanwhile waits for that one). A library that cannot be used
// says why in one line, at every call that needed it or at the first, as its failureLine says.
bool libraryLoaded(OptionalLibrary& library) {
  pthread_mutex_lock(&library.lock);
  const bool firstCall = !library.opened;
  if (firstCall) {
    openLibrary(library);
    library.opened = true;
  }
  const bool usable = library.usable;
  pthread_mutex_unlock(&library.lock);
  if (!usable && (firstCall || library.failureLine == FailureLine::EVERY_CALL)) {
    logLine(LOG_LEVEL_ERROR, "Failed to load %s: %s", library.soname, library.failure);
  }
  return usable;
}

static_assert(sizeof(void*) == sizeof(void (*)()), "a looked-up address fits a function pointer");

// Each library's functions are listed once, as SYMBOL(name) entries of an X-macro list
// NAME_SYMBOL_LIST: the list gives both the sym_ pointer of each and the table NAME_SYMBOLS that
// fills them. The build reads the lists (cmake/optional_libraries.cmake, the one reader, whose
// list the package's tools take too), and from the file of each library that it found, the
// SONAME to open (KAVOPLEX_NAME_SONAME) and the version node of each function
// (KAVOPLEX_VERSION_OF_name, null where the library gives it none) into kavoplex_libraries.h: a
// release with another SONAME or other version nodes needs no change here. It also counts the
// functions it read (KAVOPLEX_NAME_FUNCTIONS): a list that it reads otherwise than the compiler
// does fails the build here, before a package depends on the versions of the wrong functions.
// NOLINTBEGIN(cppcoreguidelines-macro-usage): each name is written once for both uses
#define SYMBOL_POINTER(name) decltype(&(name)) sym_##name = nullptr;
#define SYMBOL_ENTRY(name) LibrarySymbol{#name, KAVOPLEX_VERSION_OF_##name, &sym_##name},
#define LIBRARY_SYMBOLS(NAME)                                                         \
  NAME##_SYMBOL_LIST(SYMBOL_POINTER)                                                  \
      const LibrarySymbol NAME##_SYMBOLS[] = {NAME##_SYMBOL_LIST(SYMBOL_ENTRY)};      \
  static_assert(std::size(NAME##_SYMBOLS) == KAVOPLEX_##NAME##_FUNCTIONS, #NAME       \
                "_SYMBOL_LIST holds another number of functions than the build read " \
                "from it (cmake/optional_libraries.cmake)")
// NOLINTEND(cppcoreguidelines-macro-usage)

// libcurl, for SyncTime.
#define CURL_SYMBOL_LIST(SYMBOL) \
  SYMBOL(curl_easy_init)         \
  SYMBOL(curl_easy_setopt)       \
  SYMBOL(curl_easy_perform)      \
  SYMBOL(curl_easy_cleanup)
LIBRARY_SYMBOLS(CURL);
OptionalLibrary libcurl = {KAVOPLEX_CURL_SONAME, CURL_SYMBOLS, std::size(CURL_SYMBOLS)};

// libxml2, for the response-file parser. xmlFree is a variable holding the release function;
// the __xml... functions reach the calling thread's error handlers. The parser context's
// fields move between releases: from 2.14.0 on, which has functions for them (XML_SINCE_2_14
// entries), they are read through those.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): chooses entries of the list and code below
#define KAVOPLEX_XML_CONTEXT_ACCESSORS (LIBXML_VERSION >= 21400)
#if KAVOPLEX_XML_CONTEXT_ACCESSORS
#define XML_SINCE_2_14(entry) entry
#else
#define XML_SINCE_2_14(entry)
#endif
#define XML_SYMBOL_LIST(SYMBOL)              \
  SYMBOL(xmlInitParser)                      \
  SYMBOL(xmlNewParserCtxt)                   \
  SYMBOL(xmlFreeParserCtxt)                  \
  SYMBOL(xmlCtxtResetPush)                   \
  SYMBOL(xmlCtxtUseOptions)                  \
  SYMBOL(xmlParseChunk)                      \
  XML_SINCE_2_14(SYMBOL(xmlCtxtGetDocument)) \
  XML_SINCE_2_14(SYMBOL(xmlCtxtGetDict))     \
  SYMBOL(xmlDictSize)                        \
  SYMBOL(xmlSetGenericErrorFunc)             \
  SYMBOL(xmlSetStructuredErrorFunc)          \
  SYMBOL(__xmlGenericError)                  \
  SYMBOL(__xmlGenericErrorContext)           \
  SYMBOL(__xmlStructuredError)               \
  SYMBOL(__xmlStructuredErrorContext)        \
  SYMBOL(xmlGetIntSubset)                    \
  SYMBOL(xmlDocGetRootElement)               \
  SYMBOL(xmlStrcmp)                          \
  SYMBOL(xmlNodeListGetString)               \
  SYMBOL(xmlFree)                            \
  SYMBOL(xmlFreeDoc)
LIBRARY_SYMBOLS(XML);
// Each thread keeps the parser context of its first parse for its later ones (see XmlParser);
// the key exists once libxml2 is loaded, unless the process ran out of keys.
pthread_key_t threadParserKey;
bool threadParserKeyMade = false;

void freeThreadParser(void* context) {
  sym_xmlFreeParserCtxt(static_cast<xmlParserCtxt*>(context));
}

// libxml2 wants its global set-up made once before threads use it.
void setUpXml() {
  sym_xmlInitParser();
  threadParserKeyMade = pthread_key_create(&threadParserKey, freeThreadParser) == 0;
}
OptionalLibrary libxml2 = {KAVOPLEX_XML_SONAME, XML_SYMBOLS, std::size(XML_SYMBOLS), setUpXml};

// libcrypto, for the MD5 digests of the device identity and the HMAC of the application
// identifiers.
#define CRYPTO_SYMBOL_LIST(SYMBOL) \
  SYMBOL(MD5_Init)                 \
  SYMBOL(MD5_Update)               \
  SYMBOL(MD5_Final)                \
  SYMBOL(SHA256_Init)              \
  SYMBOL(SHA256_Update)            \
  SYMBOL(SHA256_Final)
LIBRARY_SYMBOLS(CRYPTO);
OptionalLibrary libcrypto = {KAVOPLEX_CRYPTO_SONAME, CRYPTO_SYMBOLS, std::size(CRYPTO_SYMBOLS)};

// libnl and its generic netlink part, for the wireless probes on a kernel that refuses the
// wireless extensions: they validate and parse nl80211's answers (see askNl80211). Opened only
// once a wireless-extensions request has failed. The fallback is a second try of a refused
// request, so a set without libnl is a set as it was before it: the line that says what could
// not be loaded is written once, and every later call fails as the refused request did,
// silently where that one is (NetworkOk under a watch would otherwise write it every interval).
#define NL_SYMBOL_LIST(SYMBOL) \
  SYMBOL(nla_parse_nested)     \
  SYMBOL(nla_ok)               \
  SYMBOL(nla_next)             \
  SYMBOL(nla_data)             \
  SYMBOL(nla_len)              \
  SYMBOL(nla_get_u8)           \
  SYMBOL(nla_get_u16)          \
  SYMBOL(nla_get_u32)
LIBRARY_SYMBOLS(NL);
OptionalLibrary libnl = {KAVOPLEX_NL_SONAME, NL_SYMBOLS, std::size(NL_SYMBOLS), nullptr,
                         FailureLine::FIRST_CALL};
#define GENL_SYMBOL_LIST(SYMBOL) SYMBOL(genlmsg_parse)
LIBRARY_SYMBOLS(GENL);
OptionalLibrary libnlGenl = {KAVOPLEX_GENL_SONAME, GENL_SYMBOLS, std::size(GENL_SYMBOLS), nullptr,
                             FailureLine::FIRST_CALL};

#undef GENL_SYMBOL_LIST
#undef NL_SYMBOL_LIST
#undef CRYPTO_SYMBOL_LIST
#undef XML_SYMBOL_LIST
#undef XML_SINCE_2_14
#undef CURL_SYMBOL_LIST
#undef LIBRARY_SYMBOLS
#undef SYMBOL_ENTRY
#undef SYMBOL_POINTER

// What packaging tools read to learn the libraries opened above, which the linker no longer
// records, by the SONAMEs that the loader opens: an ELF note of type 0x407c0c0a from "FDO" whose
// text is a JSON list of features, which the build makes from the same libraries (each one's
// feature is given where the build finds it, kavoplex_optional_library in CMakeLists.txt).
constexpr char DLOPEN_NOTE_OWNER[] = "FDO";
constexpr uint32_t DLOPEN_NOTE_TYPE = 0x407c0c0a;
constexpr char DLOPEN_NOTE_TEXT[] = KAVOPLEX_DLOPEN_NOTE_TEXT;

struct DlopenNote {
  uint32_t ownerSize;
  uint32_t textSize;
  uint32_t type;
  char owner[sizeof DLOPEN_NOTE_OWNER];
  alignas(uint32_t) char text[sizeof DLOPEN_NOTE_TEXT];
};

constexpr DlopenNote dlopenNote() {
  DlopenNote note{sizeof DLOPEN_NOTE_OWNER, sizeof DLOPEN_NOTE_TEXT, DLOPEN_NOTE_TYPE, {}, {}};
  for (size_t i = 0; i < sizeof DLOPEN_NOTE_OWNER; ++i) {
    note.owner[i] = DLOPEN_NOTE_OWNER[i];
  }
  for (size_t i = 0; i < sizeof DLOPEN_NOTE_TEXT; ++i) {
    note.text[i] = DLOPEN_NOTE_TEXT[i];
  }
  return note;
}

// Aligned to four bytes, as a note must be. Stated on the object, because the compiler may
// otherwise align an object this large further (32 bytes on x86-64), and readers then refuse
// the note section.
[[gnu::used,
  gnu::section(".note.dlopen")]] alignas(uint32_t) constexpr DlopenNote DLOPEN_NOTE = dlopenNote();

}  // namespace

// ---- Local settings: country and language codes kept by the TV middleware ----

namespace {

constexpr char COUNTRY_PATH[] = KAVOPLEX_COUNTRY_PATH;
constexpr char LANGUAGE_PATH[] = KAVOPLEX_LANGUAGE_PATH;

constexpr int SETTING_CODE_LENGTH = 3;
static_assert(KAVOPLEX_COUNTRY_SIZE == SETTING_CODE_LENGTH + 1 &&
                  KAVOPLEX_LANGUAGE_SIZE == KAVOPLEX_COUNTRY_SIZE,
              "both codes fill buffers of one size");
// Both settings answer with one set of statuses.
constexpr int SETTING_OK = KAVOPLEX_COUNTRY_OK;
constexpr int SETTING_FAILED = KAVOPLEX_COUNTRY_FAILED;
static_assert(SETTING_OK == KAVOPLEX_LANGUAGE_OK && SETTING_FAILED == KAVOPLEX_LANGUAGE_FAILED,
              "both settings answer alike");

// The first three bytes of a middleware file, as they stand, into the first four bytes of the
// caller's buffer. `setting` names the file in the messages: "country" or "lang".
int readSettingCode(const char* path, const char* setting, char* code, int size) {
  if (code == nullptr || size < KAVOPLEX_COUNTRY_SIZE) {
    logLine(LOG_LEVEL_ERROR, "%s_info buffer is too short", setting);
    return SETTING_FAILED;
  }
  size_t fileSize = 0;
  Descriptor file(openRegularFile(path, 0, &fileSize));
  if (!file.isOpen()) {
    logLine(LOG_LEVEL_ERROR, "Fail to open %s file: %s", setting, std::strerror(errno));
    return SETTING_FAILED;
  }
  char working[SETTING_CODE_LENGTH + 1] = {};
  // A short file has no error: its line then shows error 0's text ("Success") rather than one
  // left by an earlier call.
  const ReadResult codeRead = readUpTo(file.get(), working, SETTING_CODE_LENGTH, fileSize);
  if (codeRead.bytes < SETTING_CODE_LENGTH) {
    logLine(LOG_LEVEL_ERROR, "Fail to read data from %s file: %s", setting,
            std::strerror(codeRead.error));
    return SETTING_FAILED;
  }
  file.close();
  std::strncpy(code, working, SETTING_CODE_LENGTH + 1);
  return SETTING_OK;
}

}  // namespace

int getCountryID(char* country_info, int size) noexcept {
  return readSettingCode(COUNTRY_PATH, "country", country_info, size);
}

int getLanguage(char* lang_info, int size) noexcept {
  return readSettingCode(LANGUAGE_PATH, "lang", lang_info, size);
}

// ---- Storage: whether USB storage is mounted ----

namespace {

constexpr char MOUNTS_PATH[] = "/proc/mounts";
constexpr char USB_MOUNT_POINT[] = KAVOPLEX_USB_MOUNT_POINT;
// The kernel hands the table out a page at a time, so a larger buffer would not save a read.
constexpr size_t MOUNTS_CHUNK_SIZE = 4096;
constexpr size_t USB_MARKER_LENGTH = sizeof USB_MOUNT_POINT - 1;
// The table's words are tested as a word-by-word read of at most 511 bytes a word ("%511s")
// would: a longer word in pieces of 511 bytes, each by itself.
constexpr size_t MOUNTS_WORD_PIECE = 511;

bool isWordSpace(char byte) { return byte == ' ' || (byte >= '\t' && byte <= '\r'); }

// Whether the marker stands in `chunk` within one piece of a word. `firstOffset` is where in its
// word the chunk's first byte lies, when the word began in an earlier chunk. The marker holds no
// white space, so each occurrence lies within one word.
bool chunkHoldsUsbMarker(const char* chunk, size_t length, size_t firstOffset) {
  const char* const end = chunk + length;
  for (const char* hit = chunk;
       (hit = static_cast<const char*>(memmem(hit, static_cast<size_t>(end - hit), USB_MOUNT_POINT,
                                              USB_MARKER_LENGTH))) != nullptr;
       ++hit) {
    const char* wordStart = hit;
    while (wordStart > chunk && !isWordSpace(wordStart[-1])) {
      --wordStart;
    }
    const size_t offset =
        static_cast<size_t>(hit - wordStart) + (wordStart == chunk ? firstOffset : 0);
    if (offset % MOUNTS_WORD_PIECE + USB_MARKER_LENGTH <= MOUNTS_WORD_PIECE) {
      return true;
    }
  }
  return false;
}

// Whether a word of the mount table holds the marker. The table is searched in memory a read at
// a time; the end of a word that a read cut off, as far as it may begin the marker, is kept for
// the next. A failed read ends the search like the end of the table.
bool mountTableHasUsb(int descriptor) {
  char chunk[MOUNTS_CHUNK_SIZE];
  size_t kept = 0;
  size_t keptOffset = 0;
  for (;;) {
    const ssize_t got = ::read(descriptor, chunk + kept, sizeof chunk - kept);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    const size_t length = kept + static_cast<size_t>(got);
    if (chunkHoldsUsbMarker(chunk, length, keptOffset)) {
      return true;
    }
    size_t wordStart = length;
    while (wordStart > 0 && !isWordSpace(chunk[wordStart - 1])) {
      --wordStart;
    }
    const size_t partial = length - wordStart;
    kept = std::min(partial, USB_MARKER_LENGTH - 1);
    keptOffset = (wordStart == 0 ? keptOffset : 0) + partial - kept;
    std::memmove(chunk, chunk + length - kept, kept);
  }
}

// getStoreStatus's work, which the change monitor shares.
int storeStatus(char* status, int size) {
  if (status == nullptr || size < KAVOPLEX_STORE_STATUS_SIZE) {
    logLine(LOG_LEVEL_ERROR, "usb disk status buffer is too short");
    return KAVOPLEX_STORE_STATUS_FAILED;
  }
  Descriptor mounts(openRegularFile(MOUNTS_PATH));
  if (!mounts.isOpen()) {
    logLine(LOG_LEVEL_ERROR, "Can't open %s", MOUNTS_PATH);
    return KAVOPLEX_STORE_STATUS_FAILED;
  }
  // Every white-space separated word counts, whichever column it stands in.
  const bool mounted = mountTableHasUsb(mounts.get());
  mounts.close();
  if (mounted) {
    logLine(LOG_LEVEL_INFO, "Have usb storage");
  }
  std::memcpy(status, mounted ? "1" : "0", KAVOPLEX_STORE_STATUS_SIZE);
  return KAVOPLEX_STORE_STATUS_OK;
}

}  // namespace

int getStoreStatus(char* status, int size) noexcept { return storeStatus(status, size); }

// ---- Hardware MAC address, as the TV middleware reports it ----

namespace {

constexpr char MAC_ADDRESS_PATH[] = KAVOPLEX_MAC_PATH;
constexpr int MAC_TEXT_LENGTH = KAVOPLEX_MAC_SIZE - 1;

// The start of the file up to and with its first line end, at most MAC_TEXT_LENGTH bytes, into
// the zeroed `line`, as a line read gives it. False when the file is empty or a read fails.
bool readFirstLine(int descriptor, size_t fileSize, char (&line)[MAC_TEXT_LENGTH + 1]) {
  const ReadResult lineRead = readUpTo(descriptor, line, MAC_TEXT_LENGTH, fileSize);
  if (lineRead.error != 0 || lineRead.bytes == 0) {
    return false;
  }
  if (char* end = static_cast<char*>(std::memchr(line, '\n', lineRead.bytes))) {
    end[1] = '\0';
  }
  return true;
}

// HW_GetFullHWMac's work, which the change monitor shares.
int readMacAddress(char* mac, int macLen) {
  if (mac == nullptr || macLen < KAVOPLEX_MAC_SIZE) {
    logLine(LOG_LEVEL_ERROR, "input error, macLen = %d", macLen);
    return KAVOPLEX_MAC_FAILED;
  }
  size_t fileSize = 0;
  Descriptor file(openRegularFile(MAC_ADDRESS_PATH, 0, &fileSize));
  if (!file.isOpen()) {
    logLine(LOG_LEVEL_ERROR, "Failed to open files for MAC address.");
    return KAVOPLEX_MAC_FAILED;
  }
  char acMac[MAC_TEXT_LENGTH + 1] = {};
  if (!readFirstLine(file.get(), fileSize, acMac)) {
    return KAVOPLEX_MAC_FAILED;
  }
  file.close();
  const size_t length = std::strlen(acMac);
  if (length == 0) {
    // A line that starts with a NUL byte holds no address: refused, the buffer kept as it was.
    logLine(LOG_LEVEL_ERROR, "Mac is wrong, mac = %s, strlen(acMac) = %d", acMac,
            static_cast<int>(length));
    return KAVOPLEX_MAC_FAILED;
  }
  for (size_t i = 0; i < length; ++i) {
    if (acMac[i] >= 'A' && acMac[i] <= 'Z') {
      acMac[i] = static_cast<char>(acMac[i] + ('a' - 'A'));
    }
  }
  std::memset(mac, 0, static_cast<size_t>(macLen));
  std::memcpy(mac, acMac, length + 1);
  logLine(LOG_LEVEL_ERROR, "mac is %s", mac);
  return KAVOPLEX_MAC_OK;
}

}  // namespace

int HW_GetFullHWMac(char* mac, int macLen) noexcept { return readMacAddress(mac, macLen); }

// ---- Network status: the interface table and the interface probes ----

// The interface table: the wireless interface first, so that the status walk examines it
// before the wired one. Hosts may store other names into it; the walk reads it at every call.
const char* ETH_DEV[2] = {"wlan0", "eth0"};

namespace {

constexpr char WIRELESS_INTERFACE[] = "wlan0";
constexpr char WIRED_INTERFACE[] = "eth0";

// A datagram socket that serves only as a handle for interface requests. Each exported call
// opens one and makes all its requests on it: the kernel answers every request afresh, whatever
// socket carries it, so a socket for each request cost two system calls more and bought nothing.
// Like every descriptor of the library it is closed on exec, so that a thread of the caller that
// forks and executes meanwhile hands it to no other program.
Descriptor openProbeSocket() { return Descriptor(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

// At most IFNAMSIZ - 1 characters of the name, always NUL-terminated.
void copyInterfaceName(char (&field)[IFNAMSIZ], const char* name) {
  std::strncpy(field, name, IFNAMSIZ - 1);
  field[IFNAMSIZ - 1] = '\0';
}

ifreq interfaceRequest(const char* name) {
  ifreq request{};
  copyInterfaceName(request.ifr_name, name);
  request.ifr_addr.sa_family = AF_INET;
  return request;
}

// One interface request on the call's probe socket: false when the call got no socket or the
// request fails. A host may store a null pointer into ETH_DEV: such an entry names no interface.
bool askInterface(const Descriptor& probe, const char* name, unsigned long code, ifreq& request) {
  if (name == nullptr || !probe.isOpen()) {
    return false;
  }
  request = interfaceRequest(name);
  return ::ioctl(probe.get(), code, &request) != -1;
}

// The address that the kernel returns is not looked at.
bool interfaceHasAddress(const Descriptor& probe, const char* name) {
  ifreq request{};
  return askInterface(probe, name, SIOCGIFADDR, request);
}

bool interfaceIsRunning(const Descriptor& probe, const char* name) {
  ifreq request{};
  if (!askInterface(probe, name, SIOCGIFFLAGS, request)) {
    return false;
  }
  const auto flags = static_cast<uint16_t>(request.ifr_flags);
  return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
}

}  // namespace

// ---- nl80211, where the wireless extensions are refused ----
//
// A kernel refuses the wireless extensions for a multi-link (Wi-Fi 7) card since Linux 6.3, and
// has none when built without them; the same answers then come from nl80211 over generic
// netlink. Only a failed wireless-extensions request leads here, so a set whose driver answers
// them neither loads libnl nor makes one call more. The exchange is the call's own, as every
// other request of the library: a netlink socket opened for it and closed before it returns,
// one request that asks for no acknowledgement, its answers read into a buffer on the stack and
// taken only from the kernel, for the sequence number, family, command and interface index
// asked. libnl validates and parses the answers against policy tables, so no attribute is read
// past its length and none of another size is taken; nothing is allocated. nl80211's family
// number is asked of the generic netlink controller once per process, and again when the kernel
// says that the family is gone (its module reloaded). Whatever nl80211 cannot answer (no libnl,
// no nl80211, an interface it does not know as a wireless one, no access point, no answer
// within the wait) fails the probe as the wireless-extensions request did, with its errno.

namespace {

// The kernel answers at once; a datagram that has not come within a second is not coming.
constexpr time_t NETLINK_ANSWER_WAIT_SECONDS = 1;

// Room for one datagram of answers, taken whole: the kernel fills a datagram up to the larger
// of its own goal (NLMSG_GOODSIZE, at most 8 KiB) and the reader's buffer.
constexpr size_t NETLINK_DATAGRAM_SIZE = 8192;

// The call's requests, on a socket of its own: the family number's, then nl80211's.
constexpr uint32_t FAMILY_REQUEST_SEQUENCE = 1;
constexpr uint32_t NL80211_REQUEST_SEQUENCE = 2;

// The longest network name that nl80211 gives.
constexpr uint16_t NL80211_SSID_MAX_BYTES = 32;
constexpr uint16_t MAC_ADDRESS_BYTES = 6;

// nl80211's family number, kept for the process once the controller gave it; 0 while unknown.
// A lock rather than an atomic: the thread checkers (helgrind) see the order that a lock makes.
struct KnownFamily {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  uint16_t number = 0;
};
KnownFamily nl80211Family;

uint16_t knownNl80211Family() {
  pthread_mutex_lock(&nl80211Family.lock);
  const uint16_t number = nl80211Family.number;
  pthread_mutex_unlock(&nl80211Family.lock);
  return number;
}

// Keeps `number`, or forgets `gone` (0: none), unless another thread already found it again.
void changeNl80211Family(uint16_t gone, uint16_t number) {
  pthread_mutex_lock(&nl80211Family.lock);
  if (nl80211Family.number == gone) {
    nl80211Family.number = number;
  }
  pthread_mutex_unlock(&nl80211Family.lock);
}

// The interface's index, asked on the call's probe socket; 0 when the kernel knows no such name.
unsigned interfaceIndex(const Descriptor& probe, const char* name) {
  ifreq request{};
  return askInterface(probe, name, SIOCGIFINDEX, request)
             ? static_cast<unsigned>(request.ifr_ifindex)
             : 0;
}

// The rules that libnl checks each attribute of an answer against, by type: its kind, and the
// least and most bytes it may hold (0: the kind's own).
template <size_t SLOTS>
struct AttributePolicy {
  nla_policy rules[SLOTS];
};

// The controller's answer: nl80211's number under its name.
constexpr auto CONTROLLER_POLICY = [] {
  AttributePolicy<CTRL_ATTR_FAMILY_NAME + 1> policy{};
  policy.rules[CTRL_ATTR_FAMILY_ID] = {NLA_U16, 0, 0};
  policy.rules[CTRL_ATTR_FAMILY_NAME] = {NLA_STRING, 0, GENL_NAMSIZ};
  return policy;
}();

// A station of the dump: its interface, its station information and, for a multi-link station,
// its links.
constexpr auto STATION_POLICY = [] {
  AttributePolicy<NL80211_ATTR_MLO_LINKS + 1> policy{};
  policy.rules[NL80211_ATTR_IFINDEX] = {NLA_U32, 0, 0};
  policy.rules[NL80211_ATTR_STA_INFO] = {NLA_NESTED, 0, 0};
  policy.rules[NL80211_ATTR_MLO_LINKS] = {NLA_NESTED, 0, 0};
  return policy;
}();

// One link of a multi-link station: its ID, its address and its own station information.
constexpr auto LINK_POLICY = [] {
  AttributePolicy<NL80211_ATTR_MLO_LINK_ID + 1> policy{};
  policy.rules[NL80211_ATTR_MAC] = {NLA_UNSPEC, MAC_ADDRESS_BYTES, MAC_ADDRESS_BYTES};
  policy.rules[NL80211_ATTR_STA_INFO] = {NLA_NESTED, 0, 0};
  policy.rules[NL80211_ATTR_MLO_LINK_ID] = {NLA_U8, 0, 0};
  return policy;
}();

// Station information: the signal is one byte, a signed dBm level.
constexpr auto STATION_INFO_POLICY = [] {
  AttributePolicy<NL80211_STA_INFO_SIGNAL + 1> policy{};
  policy.rules[NL80211_STA_INFO_SIGNAL] = {NLA_U8, 0, 0};
  return policy;
}();

// An interface: its index and its network name.
constexpr auto INTERFACE_POLICY = [] {
  AttributePolicy<NL80211_ATTR_SSID + 1> policy{};
  policy.rules[NL80211_ATTR_IFINDEX] = {NLA_U32, 0, 0};
  policy.rules[NL80211_ATTR_SSID] = {NLA_UNSPEC, 0, NL80211_SSID_MAX_BYTES};
  return policy;
}();

// The attributes of a generic netlink message, up to type SLOTS - 1 (others are not needed
// here), each as the policy allows; false when any attribute breaks it.
template <size_t SLOTS>
bool parseMessage(nlmsghdr& message, const AttributePolicy<SLOTS>& policy,
                  nlattr* (&attributes)[SLOTS]) {
  return sym_genlmsg_parse(&message, 0, attributes, SLOTS - 1, policy.rules) == 0;
}

template <size_t SLOTS>
bool parseNested(nlattr* nest, const AttributePolicy<SLOTS>& policy, nlattr* (&attributes)[SLOTS]) {
  return nest != nullptr && sym_nla_parse_nested(attributes, SLOTS - 1, nest, policy.rules) == 0;
}

// A netlink message's header, as the kernel aligns it, and what follows it.
constexpr size_t NETLINK_HEADER_BYTES = NLMSG_ALIGN(sizeof(nlmsghdr));
constexpr size_t ATTRIBUTE_HEADER_BYTES = NLA_ALIGN(sizeof(nlattr));

const unsigned char* payloadOf(const nlmsghdr& message) {
  return reinterpret_cast<const unsigned char*>(&message) + NETLINK_HEADER_BYTES;
}

// Whether the message holds a payload of `size` bytes.
bool carries(const nlmsghdr& message, size_t size) {
  return message.nlmsg_len >= NETLINK_HEADER_BYTES + size;
}

// The command of a message that parseMessage took (its generic netlink header is whole).
uint8_t commandOf(const nlmsghdr& message) {
  genlmsghdr generic{};
  std::memcpy(&generic, payloadOf(message), sizeof generic);
  return generic.cmd;
}

bool namesInterface(const nlattr* index, unsigned ifindex) {
  return index != nullptr && sym_nla_get_u32(index) == ifindex;
}

// A request that carries one attribute, as the kernel reads it. The value's size is a multiple
// of four, so that no padding is needed.
template <class Value>
struct OneAttributeRequest {
  nlmsghdr header;
  genlmsghdr generic;
  nlattr attribute;
  Value value;
};

template <class Value>
OneAttributeRequest<Value> oneAttributeRequest(uint16_t family, uint16_t flags, uint32_t sequence,
                                               uint8_t command, uint16_t type, Value value) {
  static_assert(
      sizeof(OneAttributeRequest<Value>) ==
          NETLINK_HEADER_BYTES + GENL_HDRLEN + ATTRIBUTE_HEADER_BYTES + NLA_ALIGN(sizeof(Value)),
      "the request as the kernel lays it out");
  OneAttributeRequest<Value> request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = family;
  request.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  request.header.nlmsg_seq = sequence;
  request.generic.cmd = command;
  request.attribute.nla_len = static_cast<uint16_t>(ATTRIBUTE_HEADER_BYTES + sizeof(Value));
  request.attribute.nla_type = type;
  request.value = value;
  return request;
}

// A generic netlink socket for one call, closed on exec, whose every wait for a datagram ends
// after NETLINK_ANSWER_WAIT_SECONDS; none when either cannot be had.
Descriptor openGenericNetlink() {
  Descriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC));
  const timeval wait{NETLINK_ANSWER_WAIT_SECONDS, 0};
  if (socket.isOpen() &&
      ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
    return Descriptor();
  }
  return socket;
}

template <class Request>
bool sendRequest(const Descriptor& socket, const Request& request) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  iovec bytes{const_cast<Request*>(&request), sizeof request};
  msghdr message{};
  message.msg_name = &kernel;
  message.msg_namelen = sizeof kernel;
  message.msg_iov = &bytes;
  message.msg_iovlen = 1;
  return ::sendmsg(socket.get(), &message, 0) == static_cast<ssize_t>(sizeof request);
}

struct alignas(nlmsghdr) NetlinkDatagram {
  unsigned char bytes[NETLINK_DATAGRAM_SIZE];
};

// The next datagram that the kernel sent the socket, whole: its length, or -1 when none came
// within the wait or one did not fit. A datagram from anyone but the kernel is passed over.
ssize_t receiveFromKernel(const Descriptor& socket, NetlinkDatagram& datagram) {
  for (;;) {
    sockaddr_nl sender{};
    iovec bytes{datagram.bytes, sizeof datagram.bytes};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    const ssize_t got = ::recvmsg(socket.get(), &message, 0);
    if (got == -1 && errno == EINTR) {
      continue;
    }
    if (got >= 0 && (message.msg_flags & MSG_TRUNC) != 0) {
      errno = EMSGSIZE;
      return -1;
    }
    if (got == -1 || (message.msg_namelen >= sizeof sender && sender.nl_pid == 0)) {
      return got;
    }
  }
}

// How the answers to a request ended: whole (the answer, an acknowledgement or the end of a
// dump came), with the family gone (the kernel knows no family of that number), or failed.
enum class Answers { ENDED, FAMILY_GONE, FAILED };

// An error message of the request's: an acknowledgement, or a refusal with its error in errno.
Answers endedByError(const nlmsghdr& message) {
  int error = 0;
  if (!carries(message, sizeof(nlmsgerr))) {
    return Answers::FAILED;
  }
  std::memcpy(&error, payloadOf(message) + offsetof(nlmsgerr, error), sizeof error);
  if (error == 0) {
    return Answers::ENDED;
  }
  errno = -error;
  return error == -ENOENT ? Answers::FAMILY_GONE : Answers::FAILED;
}

// The end of a dump, which carries the dump's error.
Answers endedByDone(const nlmsghdr& message) {
  int error = 0;
  if (carries(message, sizeof error)) {
    std::memcpy(&error, payloadOf(message), sizeof error);
  }
  if (error < 0) {
    errno = -error;
    return Answers::FAILED;
  }
  return Answers::ENDED;
}

// Reads the answers to the request `sequence` of `family`, handing each message of the family to
// `take`, until the last: the first one, or for a dump the message that ends it. Messages of
// other requests or types are passed over.
template <class Take>
Answers readAnswers(const Descriptor& socket, uint16_t family, uint32_t sequence, bool dump,
                    Take take) {
  NetlinkDatagram datagram;
  for (;;) {
    const ssize_t got = receiveFromKernel(socket, datagram);
    if (got < 0) {
      return Answers::FAILED;
    }
    // Each message whole within the datagram, its length at least its header's.
    for (size_t at = 0; at + NETLINK_HEADER_BYTES <= static_cast<size_t>(got);) {
      auto* message = reinterpret_cast<nlmsghdr*>(datagram.bytes + at);
      if (message->nlmsg_len < NETLINK_HEADER_BYTES ||
          message->nlmsg_len > static_cast<size_t>(got) - at) {
        break;
      }
      at += NLMSG_ALIGN(message->nlmsg_len);
      if (message->nlmsg_seq != sequence) {
        continue;
      }
      if (message->nlmsg_type == NLMSG_ERROR) {
        return endedByError(*message);
      }
      if (message->nlmsg_type == NLMSG_DONE) {
        return endedByDone(*message);
      }
      if (message->nlmsg_type == family) {
        take(*message);
        if (!dump) {
          return Answers::ENDED;
        }
      }
    }
  }
}

// nl80211's number in the controller's answer, or 0.
uint16_t familyNumberIn(nlmsghdr& answer) {
  nlattr* attributes[CTRL_ATTR_FAMILY_NAME + 1] = {};
  if (!parseMessage(answer, CONTROLLER_POLICY, attributes) ||
      commandOf(answer) != CTRL_CMD_NEWFAMILY || attributes[CTRL_ATTR_FAMILY_ID] == nullptr ||
      attributes[CTRL_ATTR_FAMILY_NAME] == nullptr ||
      std::strcmp(static_cast<const char*>(sym_nla_data(attributes[CTRL_ATTR_FAMILY_NAME])),
                  NL80211_GENL_NAME) != 0) {
    return 0;
  }
  return sym_nla_get_u16(attributes[CTRL_ATTR_FAMILY_ID]);
}

// Asks the controller for nl80211's number on the call's socket and keeps it for the process in
// place of `gone` (0: none was known); 0 when the kernel has no nl80211, which then forgets
// `gone` too.
uint16_t findNl80211Family(const Descriptor& socket, uint16_t gone) {
  struct FamilyName {
    char text[sizeof NL80211_GENL_NAME];
  } name{};
  std::memcpy(name.text, NL80211_GENL_NAME, sizeof name.text);
  uint16_t number = 0;
  // The controller refuses a name it has no family of with ENOENT.
  if (!sendRequest(socket, oneAttributeRequest(GENL_ID_CTRL, 0, FAMILY_REQUEST_SEQUENCE,
                                               CTRL_CMD_GETFAMILY, CTRL_ATTR_FAMILY_NAME, name)) ||
      readAnswers(socket, GENL_ID_CTRL, FAMILY_REQUEST_SEQUENCE, false,
                  [&](nlmsghdr& answer) { number = familyNumberIn(answer); }) == Answers::FAILED) {
    return 0;
  }
  changeNl80211Family(gone, number);
  return number;
}

template <class Take>
Answers requestNl80211(const Descriptor& socket, uint16_t family, unsigned ifindex, uint8_t command,
                       bool dump, Take take) {
  const auto request =
      oneAttributeRequest(family, dump ? NLM_F_DUMP : 0, NL80211_REQUEST_SEQUENCE, command,
                          NL80211_ATTR_IFINDEX, static_cast<uint32_t>(ifindex));
  return sendRequest(socket, request)
             ? readAnswers(socket, family, NL80211_REQUEST_SEQUENCE, dump, take)
             : Answers::FAILED;
}

// Sends one nl80211 command about the interface (a dump where `dump`) and hands each answer to
// `take`; false when nl80211 cannot be asked, refuses the command or does not answer in time.
template <class Take>
bool askNl80211(unsigned ifindex, uint8_t command, bool dump, Take take) {
  if (!libraryLoaded(libnl) || !libraryLoaded(libnlGenl)) {
    return false;
  }
  const Descriptor socket = openGenericNetlink();
  if (!socket.isOpen()) {
    return false;
  }
  const uint16_t known = knownNl80211Family();
  const uint16_t family = known != 0 ? known : findNl80211Family(socket, 0);
  if (family == 0) {
    return false;
  }
  Answers answers = requestNl80211(socket, family, ifindex, command, dump, take);
  if (answers == Answers::FAMILY_GONE && known != 0) {
    const uint16_t found = findNl80211Family(socket, known);
    answers =
        found != 0 ? requestNl80211(socket, found, ifindex, command, dump, take) : Answers::FAILED;
  }
  return answers == Answers::ENDED;
}

// The signal in a station's information, where it carries one: one byte, a signed dBm level.
// False also when the information breaks its policy.
bool signalIn(nlattr* information, int8_t& level) {
  nlattr* fields[NL80211_STA_INFO_SIGNAL + 1] = {};
  if (!parseNested(information, STATION_INFO_POLICY, fields) ||
      fields[NL80211_STA_INFO_SIGNAL] == nullptr) {
    return false;
  }
  level = static_cast<int8_t>(sym_nla_get_u8(fields[NL80211_STA_INFO_SIGNAL]));
  return true;
}

// The strongest signal among a multi-link station's links. The station stays associated, and
// its traffic goes, over whichever of its links serve: the set is as well connected as its best
// link. False when no link carries a signal, and when the list is malformed: an entry cut short
// or breaking its policy, or a link without its ID.
bool strongestLinkSignal(nlattr* links, int8_t& level) {
  bool found = false;
  int remaining = sym_nla_len(links);
  for (auto* link = static_cast<nlattr*>(sym_nla_data(links)); sym_nla_ok(link, remaining);
       link = sym_nla_next(link, &remaining)) {
    nlattr* attributes[NL80211_ATTR_MLO_LINK_ID + 1] = {};
    if (!parseNested(link, LINK_POLICY, attributes) ||
        attributes[NL80211_ATTR_MLO_LINK_ID] == nullptr) {
      return false;
    }
    int8_t linkLevel = 0;
    if (signalIn(attributes[NL80211_ATTR_STA_INFO], linkLevel) && (!found || linkLevel > level)) {
      level = linkLevel;
      found = true;
    }
  }
  // Bytes left over that make no whole entry: the list was cut short.
  return found && remaining <= 0;
}

// The first station of the dump that carries a signal: the access point of the station
// interface. Its own signal where nl80211 gives one; a multi-link station's may be missing
// there (its station information is the links' accumulated one), and then its links give it.
struct StationSignal {
  bool found = false;
  int8_t level = 0;
};

void takeStationSignal(nlmsghdr& answer, unsigned ifindex, StationSignal& signal) {
  nlattr* attributes[NL80211_ATTR_MLO_LINKS + 1] = {};
  int8_t level = 0;
  if (!signal.found && parseMessage(answer, STATION_POLICY, attributes) &&
      commandOf(answer) == NL80211_CMD_NEW_STATION &&
      namesInterface(attributes[NL80211_ATTR_IFINDEX], ifindex) &&
      (signalIn(attributes[NL80211_ATTR_STA_INFO], level) ||
       (attributes[NL80211_ATTR_MLO_LINKS] != nullptr &&
        strongestLinkSignal(attributes[NL80211_ATTR_MLO_LINKS], level)))) {
    signal = {true, level};
  }
}

// The quality record that the kernel's wireless-extensions emulation makes of a signal in dBm,
// as a driver that reports IW_QUAL_DBM fills it: the level, a link quality from -110 dBm (0) to
// -40 dBm (70), and no noise level.
constexpr int QUALITY_FLOOR_DBM = -110;
constexpr int QUALITY_CEILING_DBM = -40;
iw_quality qualityOfSignal(int8_t level) {
  iw_quality quality{};
  quality.level = static_cast<uint8_t>(level);
  quality.qual = static_cast<uint8_t>(
      std::clamp<int>(level, QUALITY_FLOOR_DBM, QUALITY_CEILING_DBM) - QUALITY_FLOOR_DBM);
  quality.updated =
      IW_QUAL_QUAL_UPDATED | IW_QUAL_LEVEL_UPDATED | IW_QUAL_NOISE_INVALID | IW_QUAL_DBM;
  return quality;
}

bool nl80211Signal(unsigned ifindex, iw_quality& quality) {
  StationSignal signal;
  if (ifindex == 0 ||
      !askNl80211(ifindex, NL80211_CMD_GET_STATION, true,
                  [&](nlmsghdr& answer) { takeStationSignal(answer, ifindex, signal); }) ||
      !signal.found) {
    return false;
  }
  quality = qualityOfSignal(signal.level);
  return true;
}

// The interface's network name: at most the first IW_ESSID_MAX_SIZE - 1 bytes of it, NUL-filled;
// none (an empty name) while it is associated with no network, as the wireless extensions
// report it. A multi-link interface has one name for all its links, at the top.
struct NetworkName {
  bool answered = false;
  char name[IW_ESSID_MAX_SIZE] = {};
};

void takeNetworkName(nlmsghdr& answer, unsigned ifindex, NetworkName& network) {
  nlattr* attributes[NL80211_ATTR_SSID + 1] = {};
  if (!parseMessage(answer, INTERFACE_POLICY, attributes) ||
      commandOf(answer) != NL80211_CMD_NEW_INTERFACE ||
      !namesInterface(attributes[NL80211_ATTR_IFINDEX], ifindex)) {
    return;
  }
  network.answered = true;
  if (const nlattr* ssid = attributes[NL80211_ATTR_SSID]) {
    const size_t length = std::min(static_cast<size_t>(sym_nla_len(ssid)), sizeof network.name - 1);
    std::memcpy(network.name, sym_nla_data(ssid), length);
  }
}

bool nl80211NetworkName(unsigned ifindex, char (&name)[IW_ESSID_MAX_SIZE]) {
  NetworkName network;
  if (ifindex == 0 ||
      !askNl80211(ifindex, NL80211_CMD_GET_INTERFACE, false,
                  [&](nlmsghdr& answer) { takeNetworkName(answer, ifindex, network); }) ||
      !network.answered) {
    return false;
  }
  std::memcpy(name, network.name, sizeof name);
  return true;
}

// Runs the nl80211 fallback and, when it fails too, leaves errno as the refused
// wireless-extensions request set it.
template <class Fallback>
bool afterRefusal(Fallback fallback) {
  const int refusal = errno;
  if (fallback()) {
    return true;
  }
  errno = refusal;
  return false;
}

}  // namespace

// ---- Network status: connection status, signal buckets and wireless network name ----

namespace {

static_assert(sizeof(iw_statistics) == 32, "the driver fills a 32-byte statistics record");
static_assert(sizeof(iw_quality) == 4, "the quality record is 4 bytes");

// Which of the kernel's wireless interfaces gave the last answer about each interface, for the
// callers that show it (getWirelessSource): a set has one or two wireless interfaces, and
// GetSSID's callers may name a few more; past that the oldest entry gives way.
constexpr size_t REMEMBERED_INTERFACES = 8;

struct WirelessSource {
  char name[IFNAMSIZ];
  int source;
};

struct WirelessSources {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  WirelessSource entries[REMEMBERED_INTERFACES] = {};
  size_t next = 0;
};
WirelessSources wirelessSources;

// The entry of the interface name as the kernel takes it (its first IFNAMSIZ - 1 characters),
// or null; with the lock held.
WirelessSource* rememberedSource(const char (&name)[IFNAMSIZ]) {
  for (WirelessSource& entry : wirelessSources.entries) {
    if (entry.source != KAVOPLEX_WIRELESS_SOURCE_NONE &&
        std::strncmp(entry.name, name, IFNAMSIZ) == 0) {
      return &entry;
    }
  }
  return nullptr;
}

void noteWirelessSource(const char* interface, int source) {
  char name[IFNAMSIZ];
  copyInterfaceName(name, interface);
  pthread_mutex_lock(&wirelessSources.lock);
  WirelessSource* entry = rememberedSource(name);
  if (entry == nullptr) {
    entry = &wirelessSources.entries[wirelessSources.next];
    wirelessSources.next = (wirelessSources.next + 1) % REMEMBERED_INTERFACES;
    std::memcpy(entry->name, name, sizeof name);
  }
  entry->source = source;
  pthread_mutex_unlock(&wirelessSources.lock);
}

int wirelessSourceOf(const char* interface) {
  char name[IFNAMSIZ];
  copyInterfaceName(name, interface);
  pthread_mutex_lock(&wirelessSources.lock);
  const WirelessSource* entry = rememberedSource(name);
  const int source = entry != nullptr ? entry->source : KAVOPLEX_WIRELESS_SOURCE_NONE;
  pthread_mutex_unlock(&wirelessSources.lock);
  return source;
}

// The wireless-extensions request's outcome, noted for getWirelessSource: answered, or refused
// and so asked again of nl80211.
bool noteWirelessRequest(const char* interface, bool answered) {
  noteWirelessSource(interface,
                     answered ? KAVOPLEX_WIRELESS_SOURCE_WEXT : KAVOPLEX_WIRELESS_SOURCE_NL80211);
  return answered;
}

// Fills `quality` only when the driver gives its levels in dBm, so that a filled record always
// holds a signed dBm signal level; false when the call got no socket, the request fails or the
// levels are not in dBm. A refused request is asked again of nl80211.
bool getWirelessStats(const Descriptor& probe, const char* name, iw_quality& quality) {
  if (!probe.isOpen()) {
    return false;
  }
  iw_statistics statistics{};
  iwreq request{};
  copyInterfaceName(request.ifr_name, name);
  request.u.data.pointer = &statistics;
  request.u.data.length = sizeof statistics;
  if (!noteWirelessRequest(name, ::ioctl(probe.get(), SIOCGIWSTATS, &request) != -1)) {
    return afterRefusal([&] { return nl80211Signal(interfaceIndex(probe, name), quality); });
  }
  if ((statistics.qual.updated & IW_QUAL_DBM) == 0) {
    return false;
  }
  quality = statistics.qual;
  return true;
}

int8_t signalLevel(const iw_quality& quality) { return static_cast<int8_t>(quality.level); }

// The signal buckets, from 0 (weakest) up: each threshold, in dBm, is the weakest level of the
// next bucket. Buckets 1 to 3 are usable signals; bucket 4 (-9 dBm or stronger) is no real level
// and counts as none.
constexpr int8_t WEAK_SIGNAL_FROM_DBM = -83;
constexpr int8_t FAIR_SIGNAL_FROM_DBM = -75;
constexpr int8_t GOOD_SIGNAL_FROM_DBM = -67;
constexpr int8_t NO_REAL_SIGNAL_FROM_DBM = -9;
constexpr int8_t BUCKET_THRESHOLDS_DBM[] = {WEAK_SIGNAL_FROM_DBM, FAIR_SIGNAL_FROM_DBM,
                                            GOOD_SIGNAL_FROM_DBM, NO_REAL_SIGNAL_FROM_DBM};
constexpr int FIRST_USABLE_BUCKET = 1;
constexpr int NO_LEVEL_BUCKET = 4;

int signalBucket(int8_t level) {
  int bucket = 0;
  for (const int8_t threshold : BUCKET_THRESHOLDS_DBM) {
    if (level < threshold) {
      break;
    }
    ++bucket;
  }
  return bucket;
}

int getWifiSignalBucket(const Descriptor& probe, const char* name) {
  iw_quality quality{};
  if (!getWirelessStats(probe, name, quality)) {
    logLine(LOG_LEVEL_ERROR, "failed to get quality, result=%d", NO_LEVEL_BUCKET);
    return NO_LEVEL_BUCKET;
  }
  return signalBucket(signalLevel(quality));
}

bool wifiSignalUsable(const Descriptor& probe, const char* name) {
  iw_quality quality{};
  if (!getWirelessStats(probe, name, quality)) {
    return false;
  }
  const int bucket = signalBucket(signalLevel(quality));
  return bucket >= FIRST_USABLE_BUCKET && bucket < NO_LEVEL_BUCKET;
}

// The status text of each bucket: no usable level reads as bucket 0.
const char* wirelessStatusText(int bucket) {
  constexpr const char* BUCKET_STATUS_TEXT[] = {"10", "11", "12", "13", "10"};
  return BUCKET_STATUS_TEXT[bucket];
}

// The first table entry that has an IPv4 address and is up and running, or null.
const char* firstConnectedInterface(const Descriptor& probe) {
  for (const char* name : ETH_DEV) {
    if (interfaceHasAddress(probe, name) && interfaceIsRunning(probe, name)) {
      return name;
    }
  }
  return nullptr;
}

void writeStatusText(char* status, const char* text) {
  std::memcpy(status, text, std::strlen(text) + 1);
}

// getNetStatus's work, NetworkOk's and GetSSID's, which the change monitor shares.
int netStatus(char* status, int size) {
  if (status == nullptr || size < KAVOPLEX_NET_STATUS_SIZE) {
    logLine(LOG_LEVEL_ERROR, "network status buffer is too short");
    return KAVOPLEX_NET_STATUS_BAD_BUFFER;
  }
  // A socket that cannot be had fails every probe: no interface counts as connected.
  const Descriptor probe(openProbeSocket());
  const char* connected = firstConnectedInterface(probe);
  if (connected != nullptr && std::strcmp(connected, WIRED_INTERFACE) == 0) {
    writeStatusText(status, "1");
  } else if (connected != nullptr && std::strcmp(connected, WIRELESS_INTERFACE) == 0) {
    writeStatusText(status, wirelessStatusText(getWifiSignalBucket(probe, WIRELESS_INTERFACE)));
  } else {
    logLine(LOG_LEVEL_ERROR, "no interface has ip!");
    writeStatusText(status, "0");
  }
  return KAVOPLEX_NET_STATUS_OK;
}

int networkOk() {
  const Descriptor probe(openProbeSocket());
  if (interfaceIsRunning(probe, WIRED_INTERFACE) && interfaceHasAddress(probe, WIRED_INTERFACE)) {
    return KAVOPLEX_NETWORK_ONLINE;
  }
  return interfaceIsRunning(probe, WIRELESS_INTERFACE) &&
                 interfaceHasAddress(probe, WIRELESS_INTERFACE) &&
                 wifiSignalUsable(probe, WIRELESS_INTERFACE)
             ? KAVOPLEX_NETWORK_ONLINE
             : KAVOPLEX_NETWORK_OFFLINE;
}

constexpr unsigned int SSID_BUFFER_SIZE = KAVOPLEX_SSID_SIZE;
static_assert(SSID_BUFFER_SIZE == IW_ESSID_MAX_SIZE, "the caller's buffer holds any name");

// The name request of GetSSID on a probe socket that is open; the change monitor keeps one.
int networkNameOn(const Descriptor& probe, const char* ifname, char* ssid) {
  char essid[SSID_BUFFER_SIZE] = {};
  iwreq request{};
  copyInterfaceName(request.ifr_name, ifname);
  request.u.essid.pointer = essid;
  request.u.essid.length = sizeof essid;
  if (!noteWirelessRequest(ifname, ::ioctl(probe.get(), SIOCGIWESSID, &request) != -1) &&
      !afterRefusal([&] { return nl80211NetworkName(interfaceIndex(probe, ifname), essid); })) {
    logLine(LOG_LEVEL_ERROR, "[kavoplex]GetSSID,ioctl: %s", std::strerror(errno));
    return KAVOPLEX_SSID_FAILED;
  }
  // The name ends at its first NUL or after 31 bytes, whatever length the driver reports.
  char copied[SSID_BUFFER_SIZE] = {};
  std::memcpy(copied, essid, strnlen(essid, SSID_BUFFER_SIZE - 1));
  std::memcpy(ssid, copied, sizeof copied);
  return KAVOPLEX_SSID_OK;
}

int networkName(const char* ifname, char* ssid, unsigned int size) {
  if (ifname == nullptr || ssid == nullptr || size < KAVOPLEX_SSID_SIZE) {
    logLine(LOG_LEVEL_ERROR, "ssid is null or not large enough");
    return KAVOPLEX_SSID_BAD_ARGUMENT;
  }
  const Descriptor probe(openProbeSocket());
  if (!probe.isOpen()) {
    logLine(LOG_LEVEL_ERROR, "[kavoplex]GetSSID,socket: %s", std::strerror(errno));
    return KAVOPLEX_SSID_FAILED;
  }
  return networkNameOn(probe, ifname, ssid);
}

}  // namespace

int getNetStatus(char* status, int size) noexcept { return netStatus(status, size); }

int NetworkOk() noexcept { return networkOk(); }

int GetSSID(const char* ifname, char* ssid, unsigned int size) noexcept {
  return networkName(ifname, ssid, size);
}

int getWirelessSource(const char* ifname) noexcept {
  return ifname != nullptr ? wirelessSourceOf(ifname) : KAVOPLEX_WIRELESS_SOURCE_NONE;
}

// ---- Device identity: the device ID record, its GUID text and the URL-scoped GUID ----

namespace {

constexpr char DEVICE_ID_PATH[] = KAVOPLEX_DEVICE_ID_PATH;
constexpr char RECORD_MAC_PATH[] = "/sys/devices/virtual/net/eth0/address";
constexpr char URL_MAC_PATH[] = "/sys/class/net/eth0/address";
constexpr char MODEL_NAME_PATH[] = KAVOPLEX_MODEL_NAME_PATH;
constexpr char SEED_TIME_PATH[] = KAVOPLEX_SEED_PATH;
ReplacedFile deviceIdRecord{DEVICE_ID_PATH, Durability::VOLATILE};
// Made once by the first caller of the URL-scoped GUID, replaced on purpose by GenerateSystemTime.
ReplacedFile seedTimeFile{SEED_TIME_PATH, Durability::PERSISTENT, Exclusion::DIRECTORY_LOCK};

constexpr size_t MAC_TEXT_BYTES = 17;
constexpr size_t DIGEST_BYTES = 16;
constexpr size_t MAC_PREFIX_BYTES = 4;
constexpr size_t DEVICE_ID_RECORD_BYTES = DIGEST_BYTES + MAC_PREFIX_BYTES;
constexpr size_t SEED_TIME_BYTES = KAVOPLEX_SEED_SIZE;
// Room for two 64-bit decimal numbers.
constexpr size_t SEED_TIME_TEXT_SIZE = 48;
constexpr size_t MODEL_TEXT_BYTES = 32;
constexpr int GUID_TEXT_LENGTH = 36;
static_assert(KAVOPLEX_GUID_SIZE == GUID_TEXT_LENGTH + 1 &&
                  KAVOPLEX_URL_GUID_SIZE == KAVOPLEX_GUID_SIZE,
              "GUID text and its NUL");

using Digest = unsigned char[DIGEST_BYTES];

// MD5 fed piece by piece, so no input has to be gathered into one block first. Its state lives
// in the object, on the caller's stack, so a digest allocates nothing: a digest context (EVP)
// allocates its provider's state at every start, even one kept from an earlier digest, which made
// the URL-scoped GUID the only getter that allocated once warm.
class Md5 {
 public:
  Md5() : ok_(libraryLoaded(libcrypto) && sym_MD5_Init(&state_) == 1) {}

  void add(const void* bytes, size_t length) {
    ok_ = ok_ && sym_MD5_Update(&state_, bytes, length) == 1;
  }

  // False when the crypto library failed at any step; `digest` is then left as it was.
  bool finish(Digest& digest) {
    unsigned char value[MD5_DIGEST_LENGTH] = {};
    static_assert(sizeof value == DIGEST_BYTES, "an MD5 digest is 16 bytes");
    ok_ = ok_ && sym_MD5_Final(value, &state_) == 1;
    if (ok_) {
      std::memcpy(digest, value, DIGEST_BYTES);
    }
    return ok_;
  }

 private:
  MD5_CTX state_{};
  bool ok_;
};

// The first four bytes among the first 17 of the MAC text that are neither ':' nor ' '.
void collectMacPrefix(const char (&mac)[MAC_TEXT_BYTES], char (&prefix)[MAC_PREFIX_BYTES]) {
  size_t count = 0;
  for (size_t position = 0; count < MAC_PREFIX_BYTES && position < MAC_TEXT_BYTES; ++position) {
    if (mac[position] != ':' && mac[position] != ' ') {
      prefix[count++] = mac[position];
    }
  }
}

// Which byte each pair of digits of a GUID text shows, in order.
using TextByteOrder = unsigned char[DIGEST_BYTES];
// The device GUIDs' first three groups read as little-endian fields.
constexpr TextByteOrder GUID_BYTE_ORDER = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
// A '-' goes before the pairs 4, 6, 8 and 10.
constexpr unsigned GUID_GROUP_STARTS = (1U << 4) | (1U << 6) | (1U << 8) | (1U << 10);
constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Shows 16 bytes as GUID text in the order given, two lower-case digits a byte, in 37 bytes with
// the NUL; false when the caller gave no buffer for it.
bool formatGuidText(const unsigned char* bytes, const TextByteOrder& order, char* text) {
  if (text == nullptr) {
    return false;
  }
  char* next = text;
  for (unsigned pair = 0; pair < DIGEST_BYTES; ++pair) {
    if ((GUID_GROUP_STARTS >> pair & 1U) != 0) {
      *next++ = '-';
    }
    const unsigned byte = bytes[order[pair]];
    *next++ = HEX_DIGITS[byte >> 4];
    *next++ = HEX_DIGITS[byte & 0xfU];
  }
  *next = '\0';
  return true;
}

bool formatDeviceGuid(const unsigned char* bytes, char* guid) {
  return formatGuidText(bytes, GUID_BYTE_ORDER, guid);
}

// The status of a record write, with its line.
int recordStatus(Stored stored) {
  switch (stored) {
    case Stored::NOT_CREATED:
      logLine(LOG_LEVEL_ERROR, "failed to open %s for writing", DEVICE_ID_PATH);
      return KAVOPLEX_DEVICE_ID_NOT_CREATED;
    case Stored::NOT_WRITTEN:
      logLine(LOG_LEVEL_ERROR, "failed to write device_id to %s", DEVICE_ID_PATH);
      return KAVOPLEX_DEVICE_ID_NOT_WRITTEN;
    case Stored::WHOLE:
      break;
  }
  return KAVOPLEX_DEVICE_ID_OK;
}

// What lies at the record's name, the name itself looked at: a link is not followed.
enum class RecordPath { RECORD, DIRECTORY, NO_RECORD };

// Only a regular file is a record. Anything else that another process put there (a FIFO, a
// socket, a symlink to a device or to any other file) would disable the device GUID for good,
// so it is replaced by a new record; a directory cannot be.
RecordPath lookAtRecordPath() {
  struct stat status {};
  if (lstat(DEVICE_ID_PATH, &status) != 0) {
    return RecordPath::NO_RECORD;
  }
  if (S_ISREG(status.st_mode)) {
    return RecordPath::RECORD;
  }
  return S_ISDIR(status.st_mode) ? RecordPath::DIRECTORY : RecordPath::NO_RECORD;
}

// GenerateDeviceId's work, which GetDeviceGuid shares.
int generateDeviceId() {
  switch (lookAtRecordPath()) {
    case RecordPath::RECORD:
      return KAVOPLEX_DEVICE_ID_OK;
    case RecordPath::DIRECTORY:
      return recordStatus(Stored::NOT_CREATED);
    case RecordPath::NO_RECORD:
      break;
  }
  Descriptor macFile(openRegularFile(RECORD_MAC_PATH));
  if (!macFile.isOpen()) {
    logLine(LOG_LEVEL_ERROR, "failed to open eth0 address file");
    return KAVOPLEX_DEVICE_ID_NO_MAC;
  }
  char mac[MAC_TEXT_BYTES] = {};
  if (readUpTo(macFile.get(), mac, sizeof mac).bytes != sizeof mac) {
    logLine(LOG_LEVEL_ERROR, "failed to read from eth0 address file");
    return KAVOPLEX_DEVICE_ID_SHORT_MAC;
  }
  macFile.close();

  char prefix[MAC_PREFIX_BYTES] = {};
  collectMacPrefix(mac, prefix);
  Digest digest = {};
  Md5 md5;
  md5.add(mac, sizeof mac);
  if (!md5.finish(digest)) {
    logLine(LOG_LEVEL_ERROR, "failed to calculate device_id");
    return KAVOPLEX_DEVICE_ID_SHORT_MAC;
  }
  char record[DEVICE_ID_RECORD_BYTES] = {};
  std::memcpy(record, digest, sizeof digest);
  std::memcpy(record + DIGEST_BYTES, prefix, sizeof prefix);
  // A reader sees either no record or all 20 bytes.
  return recordStatus(storeWholeFile(deviceIdRecord, record, sizeof record));
}

// The record lives in a directory that every local process can write: a symlink planted at its
// name is not followed, so no other file's bytes can come back as the device GUID.
Descriptor openRecordForReading() { return openRegularFile(DEVICE_ID_PATH, O_NOFOLLOW); }

// GetDeviceGuid's work, which the change monitor shares.
int deviceGuid(char* guid, int size) {
  if (size < KAVOPLEX_GUID_SIZE) {
    logLine(LOG_LEVEL_ERROR, "the length of device_guid should be %d or greater",
            KAVOPLEX_GUID_SIZE);
    return KAVOPLEX_GUID_SHORT_BUFFER;
  }
  if (generateDeviceId() != KAVOPLEX_DEVICE_ID_OK) {
    logLine(LOG_LEVEL_ERROR, "no valid device_id for now");
    return KAVOPLEX_GUID_NO_RECORD;
  }
  Descriptor recordFile(openRecordForReading());
  if (!recordFile.isOpen()) {
    logLine(LOG_LEVEL_ERROR, "failed to open %s for reading", DEVICE_ID_PATH);
    return KAVOPLEX_GUID_RECORD_UNOPENABLE;
  }
  unsigned char record[DEVICE_ID_RECORD_BYTES] = {};
  if (readUpTo(recordFile.get(), record, sizeof record).bytes != sizeof record) {
    logLine(LOG_LEVEL_ERROR, "failed to read from %s", DEVICE_ID_PATH);
    return KAVOPLEX_GUID_RECORD_SHORT;
  }
  recordFile.close();
  // A null buffer is caught only here, after the record's I/O: callers see the record's
  // failures first.
  if (!formatDeviceGuid(record, guid)) {
    logLine(LOG_LEVEL_ERROR, "failed to calculate device_guid");
    return KAVOPLEX_GUID_NULL_BUFFER;
  }
  return KAVOPLEX_GUID_OK;
}

}  // namespace

int GenerateDeviceId() noexcept { return generateDeviceId(); }

int GetDeviceGuid(char* device_guid, int size) noexcept { return deviceGuid(device_guid, size); }

namespace {

// readStrFromFile's read, from the file opened for it (if it could be opened), of `fileSize`
// bytes if known (see readUpTo). Any bytes read count, even when a later read fails.
int readIntoBuffer(const Descriptor& file, size_t fileSize, char* buffer, int capacity) {
  if (!file.isOpen()) {
    return KAVOPLEX_READ_UNOPENABLE;
  }
  // The buffer is checked only once the file is open: an unopenable file is reported as such
  // whatever it is.
  if (buffer == nullptr || capacity <= 0) {
    return KAVOPLEX_READ_NOTHING;
  }
  return readUpTo(file.get(), buffer, static_cast<size_t>(capacity), fileSize).bytes > 0
             ? KAVOPLEX_READ_OK
             : KAVOPLEX_READ_NOTHING;
}

// An input of the URL-scoped GUID, from its fixed path, read only from a regular file, into the
// zeroed `buffer`; its length is that of its text, which runs to the first zero byte and never
// further than `capacity`. A missing or unreadable input is empty, a short one what was read.
size_t readFixedFile(const char* path, char* buffer, size_t capacity) {
  size_t fileSize = 0;
  const Descriptor file = openRegularFile(path, 0, &fileSize);
  const size_t got = file.isOpen() ? readUpTo(file.get(), buffer, capacity, fileSize).bytes : 0;
  return strnlen(buffer, got);
}

}  // namespace

// A caller's path may name anything; nothing there can make the read wait.
int readStrFromFile(const char* path, char* buffer, int capacity) noexcept {
  return readIntoBuffer(path != nullptr ? openWithoutWaiting(path) : Descriptor(), 0, buffer,
                        capacity);
}

namespace {

// The seed text of the time now, cut to 15 characters and zero-filled; false when the clock
// cannot be read.
bool seedOfTimeNow(char (&seed)[SEED_TIME_BYTES]) {
  timeval now{};
  if (gettimeofday(&now, nullptr) != 0) {
    return false;
  }
  // Wide on every target, so the seed text does not depend on the width of long or time_t.
  char text[SEED_TIME_TEXT_SIZE] = {};
  std::snprintf(text, sizeof text, "%" PRId64 "%" PRId64, static_cast<int64_t>(now.tv_sec),
                static_cast<int64_t>(now.tv_usec));
  std::memcpy(seed, text, strnlen(text, sizeof seed - 1));
  return true;
}

// A missing seed is made by the first callers of the URL-scoped GUID, and at first boot several
// may meet: only the first seed put in place stays, and every caller then reads that one, so
// that all of them give the same GUID for the same URL.
void makeFirstSeed() {
  char seed[SEED_TIME_BYTES] = {};
  if (seedOfTimeNow(seed)) {
    storeWholeFile(seedTimeFile, seed, sizeof seed, Placement::UNLESS_PRESENT);
  }
}

}  // namespace

// The old seed stays in place until the new one replaces it whole: a reader meanwhile sees the
// one or the other, and a call that fails leaves the old one as it was.
int GenerateSystemTime() noexcept {
  char seed[SEED_TIME_BYTES] = {};
  if (!seedOfTimeNow(seed)) {
    return KAVOPLEX_SEED_NO_CLOCK;
  }
  switch (storeWholeFile(seedTimeFile, seed, sizeof seed)) {
    case Stored::NOT_CREATED:
      return KAVOPLEX_SEED_NOT_CREATED;
    case Stored::NOT_WRITTEN:
      return KAVOPLEX_SEED_NOT_WRITTEN;
    case Stored::WHOLE:
      break;
  }
  return KAVOPLEX_SEED_OK;
}

namespace {

// GetDeviceGuidwithUrl's work, which the change monitor shares.
int urlGuid(const char* url, char* guid, int size) {
  if (size < KAVOPLEX_URL_GUID_SIZE) {
    logLine(LOG_LEVEL_ERROR, "the length of device_guid should be %d or greater",
            KAVOPLEX_URL_GUID_SIZE);
    return KAVOPLEX_URL_GUID_SHORT_BUFFER;
  }
  if (access(SEED_TIME_PATH, F_OK) != 0) {
    makeFirstSeed();
  }
  char seed[SEED_TIME_BYTES] = {};
  char mac[MAC_TEXT_BYTES + 1] = {};
  char model[MODEL_TEXT_BYTES] = {};
  const size_t seedLength = readFixedFile(SEED_TIME_PATH, seed, sizeof seed);
  const size_t macLength = readFixedFile(URL_MAC_PATH, mac, MAC_TEXT_BYTES);
  size_t modelLength = readFixedFile(MODEL_NAME_PATH, model, sizeof model);
  // The model name's last character is its line end, as the middleware writes it.
  if (modelLength > 0) {
    --modelLength;
  }
  const char* urlText = url != nullptr ? url : "";

  Digest digest = {};
  Md5 md5;
  md5.add(mac, macLength);
  md5.add(model, modelLength);
  md5.add(seed, seedLength);
  md5.add(urlText, std::strlen(urlText));
  // A null buffer is caught only here, after the seed time may have been created.
  if (!md5.finish(digest) || !formatDeviceGuid(digest, guid)) {
    logLine(LOG_LEVEL_ERROR, "failed to calculate device_guid");
    return KAVOPLEX_URL_GUID_NULL_BUFFER;
  }
  return KAVOPLEX_URL_GUID_OK;
}

}  // namespace

// The URL is hashed up to its NUL, whatever length comes with it: the length is only accepted.
int GetDeviceGuidwithUrl(const char* url, int /*url_len*/, char* device_guid, int size) noexcept {
  return urlGuid(url, device_guid, size);
}

// ---- Application identifiers: one per application, from a secret that the user can reset ----
//
// The device GUIDs are digests of values that are not secret (the MAC goes out in clear in every
// frame the set sends), so anyone who saw them can compute the GUIDs. An application's identifier
// is instead the HMAC-SHA256 of the application's key under a device secret of 32 random bytes,
// cut to 128 bits and shown as an RFC 9562 UUID: no one without the secret can compute it or join
// one application's identifier with another's, and a new secret changes every one at once. The
// secret lives on flash beside the seed and is written by the same writer: made once by the first
// of the callers that meet, replaced whole by a reset. An identifier that later changes is worse
// than none, so a call gives one only from a whole secret that has reached the disk. Beside it
// the platform's settings keep the user's "limit tracking" choice, which the library only keeps.

namespace {

constexpr char APP_SECRET_PATH[] = KAVOPLEX_APP_SECRET_PATH;
constexpr char LIMIT_TRACKING_PATH[] = KAVOPLEX_LIMIT_TRACKING_PATH;
constexpr size_t APP_SECRET_BYTES = KAVOPLEX_APP_SECRET_SIZE;
constexpr size_t APP_KEY_MOST_BYTES = KAVOPLEX_APP_KEY_MAX_LENGTH;
constexpr int APP_ID_TEXT_LENGTH = 36;
static_assert(KAVOPLEX_APP_ID_SIZE == APP_ID_TEXT_LENGTH + 1, "UUID text and its NUL");

// Whoever reads the secret can compute every application's identifier, so only its owner may
// read it: the user whose processes may create files in the persistent directory (the set's image
// gives it to root alone), which is the user that made it. It is the new file's mode from its
// creation, whatever the umask.
constexpr mode_t APP_SECRET_MODE = 0600;
// Made once by the first of the callers that meet, replaced on purpose by a reset: its writers
// keep each other out, as the seed's do (the same directory, so the same lock).
ReplacedFile appSecretFile{APP_SECRET_PATH, Durability::PERSISTENT, Exclusion::DIRECTORY_LOCK,
                           APP_SECRET_MODE};
ReplacedFile limitTrackingFile{LIMIT_TRACKING_PATH, Durability::PERSISTENT};

// The secret's bytes, wiped when they go, so that no copy stays behind on the stack.
struct Secret {
  Secret() = default;
  ~Secret() { explicit_bzero(bytes, sizeof bytes); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&&) = delete;
  Secret& operator=(Secret&&) = delete;

  unsigned char bytes[APP_SECRET_BYTES] = {};
};

// 32 bytes from the kernel's random pool. At an early boot the call waits until the pool is
// ready: a secret drawn before could be guessed. False when the kernel gives none.
bool drawSecret(Secret& secret) {
  size_t done = 0;
  while (done < sizeof secret.bytes) {
    const ssize_t got = getrandom(secret.bytes + done, sizeof secret.bytes - done, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

constexpr size_t SHA256_BLOCK_BYTES = 64;
constexpr unsigned char HMAC_INNER_PAD = 0x36;
constexpr unsigned char HMAC_OUTER_PAD = 0x5c;
static_assert(APP_SECRET_BYTES <= SHA256_BLOCK_BYTES,
              "a key within one block is padded with zeros, not hashed first");
using Sha256Digest = unsigned char[SHA256_DIGEST_LENGTH];

// HMAC-SHA256 (RFC 2104) of pieces fed one after another, keyed with the secret. Its states live
// in the object, on the caller's stack, and are wiped when it goes: a MAC context (EVP_MAC)
// allocates at every digest, even one kept keyed from an earlier call. Like Md5, it keeps its
// first failure until finish() reports it.
class HmacSha256 {
 public:
  explicit HmacSha256(const Secret& key)
      : ok_(libraryLoaded(libcrypto) && startKeyed(inner_, key, HMAC_INNER_PAD) &&
            startKeyed(outer_, key, HMAC_OUTER_PAD)) {}
  ~HmacSha256() {
    explicit_bzero(&inner_, sizeof inner_);
    explicit_bzero(&outer_, sizeof outer_);
  }
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  HmacSha256(HmacSha256&&) = delete;
  HmacSha256& operator=(HmacSha256&&) = delete;

  void add(const void* bytes, size_t length) {
    ok_ = ok_ && sym_SHA256_Update(&inner_, bytes, length) == 1;
  }

  // False when the crypto library failed at any step; `mac` is then not to be used.
  bool finish(Sha256Digest& mac) {
    Sha256Digest innerDigest = {};
    ok_ = ok_ && sym_SHA256_Final(innerDigest, &inner_) == 1 &&
          sym_SHA256_Update(&outer_, innerDigest, sizeof innerDigest) == 1 &&
          sym_SHA256_Final(mac, &outer_) == 1;
    explicit_bzero(innerDigest, sizeof innerDigest);
    return ok_;
  }

 private:
  // A state that has taken in the key, zero-padded to a block, with every byte XORed with `pad`.
  static bool startKeyed(SHA256_CTX& state, const Secret& key, unsigned char pad) {
    unsigned char block[SHA256_BLOCK_BYTES];
    std::memset(block, pad, sizeof block);
    for (size_t i = 0; i < sizeof key.bytes; ++i) {
      block[i] ^= key.bytes[i];
    }
    const bool started =
        sym_SHA256_Init(&state) == 1 && sym_SHA256_Update(&state, block, sizeof block) == 1;
    explicit_bzero(block, sizeof block);
    return started;
  }

  SHA256_CTX inner_{};
  SHA256_CTX outer_{};
  bool ok_;
};

// RFC 9562's UUID text shows its 16 bytes in order. Its version 8, a UUID of the maker's own
// scheme (the RFC's example of one is a name-based SHA-256 hash), stands in the top four bits of
// byte 6; its variant, binary 10, in the top two bits of byte 8.
constexpr TextByteOrder UUID_BYTE_ORDER = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr size_t UUID_VERSION_BYTE = 6;
constexpr unsigned char UUID_VERSION_BITS = 0x80;
constexpr unsigned char UUID_BELOW_VERSION = 0x0f;
constexpr size_t UUID_VARIANT_BYTE = 8;
constexpr unsigned char UUID_VARIANT_BITS = 0x80;
constexpr unsigned char UUID_BELOW_VARIANT = 0x3f;
static_assert(SHA256_DIGEST_LENGTH >= DIGEST_BYTES, "a UUID is cut from the MAC");

// Which file a secret was read from: a reset puts a new file in place, of another inode (a
// reused inode number at least changes its change time).
struct FileIdentity {
  dev_t device;
  ino_t inode;
  timespec changed;
};

bool sameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.changed.tv_sec == b.changed.tv_sec &&
         a.changed.tv_nsec == b.changed.tv_nsec;
}

enum class SecretRead { READ, MISSING, UNREADABLE };

// The secret in place: only a regular file of exactly the secret's size, and never through a
// symlink, which no writer of the library makes there.
SecretRead readSecret(Secret& secret, FileIdentity& identity) {
  const Descriptor file(openWithoutWaiting(APP_SECRET_PATH, O_NOFOLLOW));
  if (!file.isOpen()) {
    return errno == ENOENT ? SecretRead::MISSING : SecretRead::UNREADABLE;
  }
  struct stat status {};
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size != static_cast<off_t>(APP_SECRET_BYTES) ||
      readUpTo(file.get(), secret.bytes, sizeof secret.bytes, APP_SECRET_BYTES).bytes !=
          sizeof secret.bytes) {
    return SecretRead::UNREADABLE;
  }
  identity = {status.st_dev, status.st_ino, status.st_ctim};
  return SecretRead::READ;
}

// The secret file that this process last saw on the disk.
struct LastingSecret {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  bool known = false;
  FileIdentity file = {};
};
LastingSecret lastingSecret;

// Whether the secret file read has reached the disk. Its writer syncs the directory only after
// the rename, by when other processes can read the new file already; a power cut before that sync
// would bring back the file before (or none) and change every identifier given meanwhile. So each
// process syncs the directory itself when it meets a secret file it has not seen last: at its
// first call and after a reset. Later calls that read the same file cost nothing more. The lock
// is held only to look and to note, never across the sync.
bool secretLasts(const FileIdentity& identity) {
  pthread_mutex_lock(&lastingSecret.lock);
  const bool seen = lastingSecret.known && sameFile(lastingSecret.file, identity);
  pthread_mutex_unlock(&lastingSecret.lock);
  if (seen) {
    return true;
  }
  const Descriptor directory(openDirectoryOf(APP_SECRET_PATH));
  if (!directory.isOpen() || !directorySynced(directory.get())) {
    return false;
  }
  pthread_mutex_lock(&lastingSecret.lock);
  lastingSecret.known = true;
  lastingSecret.file = identity;
  pthread_mutex_unlock(&lastingSecret.lock);
  return true;
}

enum class NewSecret { PLACED, NO_RANDOM, NOT_CREATED, NOT_WRITTEN };

// A secret drawn afresh and put in place as `placement` says: over the old one for a reset, only
// where none is there for the first (PLACED then also when another caller's came first).
NewSecret placeNewSecret(Placement placement) {
  Secret secret;
  if (!drawSecret(secret)) {
    return NewSecret::NO_RANDOM;
  }
  switch (storeWholeFile(appSecretFile, reinterpret_cast<const char*>(secret.bytes),
                         sizeof secret.bytes, placement)) {
    case Stored::NOT_CREATED:
      return NewSecret::NOT_CREATED;
    case Stored::NOT_WRITTEN:
      return NewSecret::NOT_WRITTEN;
    case Stored::WHOLE:
      break;
  }
  return NewSecret::PLACED;
}

// The secret into `secret`, made first where there is none: callers that meet at first boot all
// read the one that the first of them put in place. An app ID status.
int loadSecret(Secret& secret) {
  FileIdentity identity{};
  SecretRead read = readSecret(secret, identity);
  if (read == SecretRead::MISSING) {
    if (placeNewSecret(Placement::UNLESS_PRESENT) != NewSecret::PLACED) {
      logLine(LOG_LEVEL_ERROR, "failed to make %s", APP_SECRET_PATH);
      return KAVOPLEX_APP_ID_NO_SECRET;
    }
    read = readSecret(secret, identity);
  }
  if (read != SecretRead::READ) {
    logLine(LOG_LEVEL_ERROR, "failed to read %s", APP_SECRET_PATH);
    return KAVOPLEX_APP_ID_SECRET_UNREADABLE;
  }
  if (!secretLasts(identity)) {
    logLine(LOG_LEVEL_ERROR, "failed to sync %s", APP_SECRET_PATH);
    return KAVOPLEX_APP_ID_SECRET_UNREADABLE;
  }
  return KAVOPLEX_APP_ID_OK;
}

// The UUID text of the key's MAC under the secret; false when libcrypto failed or the caller gave
// no buffer.
bool formatAppId(const Secret& secret, const char* appKey, size_t keyLength, char* appId) {
  Sha256Digest mac = {};
  HmacSha256 hmac(secret);
  hmac.add(appKey, keyLength);
  const bool calculated = hmac.finish(mac);
  mac[UUID_VERSION_BYTE] =
      static_cast<unsigned char>((mac[UUID_VERSION_BYTE] & UUID_BELOW_VERSION) | UUID_VERSION_BITS);
  mac[UUID_VARIANT_BYTE] =
      static_cast<unsigned char>((mac[UUID_VARIANT_BYTE] & UUID_BELOW_VARIANT) | UUID_VARIANT_BITS);
  const bool formatted = calculated && formatGuidText(mac, UUID_BYTE_ORDER, appId);
  explicit_bzero(mac, sizeof mac);
  return formatted;
}

// The choice as the file holds it: one byte, "0" or "1"; none there is the default, tracking
// allowed. A limit tracking status.
int readLimitTracking() {
  size_t fileSize = 0;
  const Descriptor file(openRegularFile(LIMIT_TRACKING_PATH, 0, &fileSize));
  if (!file.isOpen()) {
    if (errno == ENOENT) {
      return KAVOPLEX_LIMIT_TRACKING_OFF;
    }
    logLine(LOG_LEVEL_ERROR, "failed to read %s", LIMIT_TRACKING_PATH);
    return KAVOPLEX_LIMIT_TRACKING_UNREADABLE;
  }
  char choice = '\0';
  if (fileSize != 1 || readUpTo(file.get(), &choice, 1, fileSize).bytes != 1 ||
      (choice != '0' && choice != '1')) {
    logLine(LOG_LEVEL_ERROR, "failed to read %s", LIMIT_TRACKING_PATH);
    return KAVOPLEX_LIMIT_TRACKING_UNREADABLE;
  }
  return choice == '1' ? KAVOPLEX_LIMIT_TRACKING_ON : KAVOPLEX_LIMIT_TRACKING_OFF;
}

// kavoplexAppId's work, which the change monitor shares.
int appIdOf(const char* appKey, char* appId, int size) {
  if (size < KAVOPLEX_APP_ID_SIZE) {
    logLine(LOG_LEVEL_ERROR, "the length of app_id should be %d or greater", KAVOPLEX_APP_ID_SIZE);
    return KAVOPLEX_APP_ID_SHORT_BUFFER;
  }
  const size_t keyLength = appKey != nullptr ? strnlen(appKey, APP_KEY_MOST_BYTES + 1) : 0;
  if (keyLength == 0 || keyLength > APP_KEY_MOST_BYTES) {
    logLine(LOG_LEVEL_ERROR, "the app key should be 1 to %d bytes long",
            static_cast<int>(APP_KEY_MOST_BYTES));
    return KAVOPLEX_APP_ID_BAD_KEY;
  }
  Secret secret;
  const int loaded = loadSecret(secret);
  if (loaded != KAVOPLEX_APP_ID_OK) {
    return loaded;
  }
  // A null appId is caught only here, after the secret may have been made, as the device GUIDs
  // catch theirs.
  if (!formatAppId(secret, appKey, keyLength, appId)) {
    logLine(LOG_LEVEL_ERROR, "failed to calculate app_id");
    return KAVOPLEX_APP_ID_NOT_CALCULATED;
  }
  return KAVOPLEX_APP_ID_OK;
}

}  // namespace

int kavoplexAppId(const char* appKey, char* appId, int size) noexcept {
  return appIdOf(appKey, appId, size);
}

// The old secret stays in place until the new one replaces it whole: a call meanwhile reads the
// one or the other, and a reset that fails leaves the old one as it was.
int kavoplexResetAppIds() noexcept {
  switch (placeNewSecret(Placement::REPLACING)) {
    case NewSecret::NO_RANDOM:
      logLine(LOG_LEVEL_ERROR, "failed to draw a new secret for %s", APP_SECRET_PATH);
      return KAVOPLEX_APP_RESET_NO_RANDOM;
    case NewSecret::NOT_CREATED:
      logLine(LOG_LEVEL_ERROR, "failed to open %s for writing", APP_SECRET_PATH);
      return KAVOPLEX_APP_RESET_NOT_CREATED;
    case NewSecret::NOT_WRITTEN:
      logLine(LOG_LEVEL_ERROR, "failed to write %s", APP_SECRET_PATH);
      return KAVOPLEX_APP_RESET_NOT_WRITTEN;
    case NewSecret::PLACED:
      break;
  }
  return KAVOPLEX_APP_RESET_OK;
}

int kavoplexLimitTracking(int choice) noexcept {
  if (choice == KAVOPLEX_LIMIT_TRACKING_ASK) {
    return readLimitTracking();
  }
  if (choice != KAVOPLEX_LIMIT_TRACKING_OFF && choice != KAVOPLEX_LIMIT_TRACKING_ON) {
    logLine(LOG_LEVEL_ERROR, "the limit tracking choice should be %d, %d or %d, not %d",
            KAVOPLEX_LIMIT_TRACKING_ASK, KAVOPLEX_LIMIT_TRACKING_OFF, KAVOPLEX_LIMIT_TRACKING_ON,
            choice);
    return KAVOPLEX_LIMIT_TRACKING_BAD_CHOICE;
  }
  const char stored = choice == KAVOPLEX_LIMIT_TRACKING_ON ? '1' : '0';
  switch (storeWholeFile(limitTrackingFile, &stored, 1)) {
    case Stored::NOT_CREATED:
      logLine(LOG_LEVEL_ERROR, "failed to open %s for writing", LIMIT_TRACKING_PATH);
      return KAVOPLEX_LIMIT_TRACKING_NOT_CREATED;
    case Stored::NOT_WRITTEN:
      logLine(LOG_LEVEL_ERROR, "failed to write %s", LIMIT_TRACKING_PATH);
      return KAVOPLEX_LIMIT_TRACKING_NOT_WRITTEN;
    case Stored::WHOLE:
      break;
  }
  return choice;
}

// ---- System clock: clock validity and HTTP time synchronisation ----

namespace {

// Times outside [2014-01-01 UTC, the build's bound], bounds included, cannot be the set's real
// time. The upper bound is a build setting (by default 2032-01-01 00:00:00 UTC): the firmware's
// age limit, not a property of time. SyncTime sets no time past it, which SysTimeInvalid would
// then call invalid, so a set still in use after it needs a build with a later bound.
constexpr time_t PLAUSIBLE_TIME_FROM = KAVOPLEX_CLOCK_VALID_FROM;
static_assert(KAVOPLEX_CLOCK_VALID_UNTIL <= std::numeric_limits<time_t>::max(),
              "the clock's upper bound lies beyond what this target's time_t holds");
constexpr time_t PLAUSIBLE_TIME_UNTIL = KAVOPLEX_CLOCK_VALID_UNTIL;
static_assert(PLAUSIBLE_TIME_UNTIL > PLAUSIBLE_TIME_FROM,
              "the clock's upper bound lies before its lower bound");

// The earliest time SyncTime sets: by default the source's own date (a build setting). No set
// runs before its library was built, so an older date is a stale or forged answer, which would
// move the clock back to when a certificate since expired or revoked was still good.
constexpr time_t SYNC_TIME_FLOOR = KAVOPLEX_CLOCK_FLOOR;
static_assert(SYNC_TIME_FLOOR >= PLAUSIBLE_TIME_FROM && SYNC_TIME_FLOOR < PLAUSIBLE_TIME_UNTIL,
              "the clock's floor lies outside the plausible window");

// Built in at configuration time: a literal IPv4 address, so no name is ever looked up.
constexpr char TIME_SERVER_URL[] = KAVOPLEX_TIME_SERVER_URL;

// The longest `Date:` line taken, its line end included.
constexpr size_t DATE_LINE_LIMIT = 50;

// The date's field name, its colon included, is taken in any case, as HTTP means field names (a
// proxy or an HTTP/2 hop writes it in lower case); what follows it only in the form below.
constexpr char DATE_NAME[] = "Date:";
constexpr size_t DATE_NAME_LENGTH = sizeof DATE_NAME - 1;
constexpr char DATE_FORM[] = " %a, %d %b %Y %H:%M:%S GMT";
// A cache's line is found by its name in any case too, or a lower-case hop's cached date would
// pass for the time now; its value only as the cache writes it.
constexpr char CACHE_NAME[] = "X-Cache:";
constexpr size_t CACHE_NAME_LENGTH = sizeof CACHE_NAME - 1;
constexpr char CACHE_HIT[] = " HIT";

// What the header lines of the response now being received have said: the last `Date:` line's
// seconds, and whether that time still stands. Each SyncTime call keeps its own and hands it to
// the header callback as libcurl's header data, so no call sees another's answer.
struct HeaderTime {
  timeval stHeaderTime = {};
  int iHeaderTimeValid = 0;
};

struct CurlDeleter {
  void operator()(CURL* handle) const noexcept { sym_curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

bool beginsWith(const char* line, size_t length, const char* prefix, size_t prefixLength) {
  return length >= prefixLength && std::memcmp(line, prefix, prefixLength) == 0;
}

// Whether the line begins with `name` in any case: ASCII's letters alone, whatever the caller's
// locale.
bool beginsWithName(const char* line, size_t length, const char* name, size_t nameLength) {
  constexpr char CASE_BIT = 'a' - 'A';
  const auto lower = [](char byte) {
    return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + CASE_BIT) : byte;
  };
  return length >= nameLength && std::equal(name, name + nameLength, line,
                                            [&](char a, char b) { return lower(a) == lower(b); });
}

struct LocaleDeleter {
  void operator()(locale_t locale) const noexcept { freelocale(locale); }
};
using Locale = std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleDeleter>;

// The calling thread's locale while the object lives; the process's, and every other thread's,
// stay as they are. Inactive when the locale could not be taken.
class ThreadLocale {
 public:
  explicit ThreadLocale(locale_t locale) : previous_(uselocale(locale)) {}
  ~ThreadLocale() {
    if (active()) {
      uselocale(previous_);
    }
  }
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;
  bool active() const { return previous_ != locale_t{}; }

 private:
  locale_t previous_;
};

// Whether the day exists in its month (strptime takes 31 for any month).
bool isCalendarDate(const tm& fields) {
  constexpr int DAYS_IN_MONTH[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  constexpr int FEBRUARY = 1;
  const int year = fields.tm_year + 1900;
  const bool leapYear = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = DAYS_IN_MONTH[fields.tm_mon] + (fields.tm_mon == FEBRUARY && leapYear ? 1 : 0);
  return fields.tm_mday <= days;
}

// The date after the field's name, which its caller has matched. The day and month names of an
// HTTP date are English whatever the caller's locale, so the text is read in the C locale, taken
// by this thread for the parse alone (strptime_l is glibc's only); the process's locale is
// neither asked nor changed.
bool parseHttpDate(const char* text, tm& fields) {
  const Locale cLocale(newlocale(LC_ALL_MASK, "C", nullptr));
  if (!cLocale) {
    return false;
  }
  const ThreadLocale inC(cLocale.get());
  return inC.active() && strptime(text, DATE_FORM, &fields) != nullptr && isCalendarDate(fields);
}

// The seconds of an HTTP date line ("Date: Sun, 06 Nov 1994 08:49:37 GMT" and its line end, the
// name in any case), converted as UTC whatever the process's time zone. False, with its line,
// when the line is longer than 50 bytes, not of that form, of no such day or not representable
// as time_t. The caller has matched the name.
bool parseDateHeader(const char* line, size_t size, size_t count, time_t& seconds) {
  const size_t length = size * count;
  if (length > DATE_LINE_LIMIT) {
    logLine(LOG_LEVEL_ERROR, "the length of time str in http header is too long");
    return false;
  }
  char text[DATE_LINE_LIMIT + 1] = {};
  std::memcpy(text, line, length);
  tm fields = {};
  if (!parseHttpDate(text + DATE_NAME_LENGTH, fields)) {
    logLine(LOG_LEVEL_ERROR, "strptime failed");
    return false;
  }
  seconds = timegm(&fields);
  if (seconds == -1) {
    logLine(LOG_LEVEL_ERROR, "mktime failed");
    return false;
  }
  return true;
}

// Whether SyncTime may set the clock to `seconds`: from the floor to the window's last second,
// both included.
bool isSettableTime(time_t seconds) {
  return seconds >= SYNC_TIME_FLOOR && seconds <= PLAUSIBLE_TIME_UNTIL;
}

// libcurl's header callback: the last `Date:` or "X-Cache: HIT" line of the response decides. A
// date before the floor or after the window makes its line as unusable as one that does not
// parse.
size_t onTimeHeader(char* line, size_t size, size_t count, void* headerData) {
  HeaderTime& answer = *static_cast<HeaderTime*>(headerData);
  const size_t length = size * count;
  if (beginsWithName(line, length, DATE_NAME, DATE_NAME_LENGTH)) {
    answer.stHeaderTime = {};
    const bool parsed = parseDateHeader(line, size, count, answer.stHeaderTime.tv_sec);
    answer.iHeaderTimeValid = parsed && isSettableTime(answer.stHeaderTime.tv_sec) ? 1 : 0;
  } else if (beginsWithName(line, length, CACHE_NAME, CACHE_NAME_LENGTH) &&
             beginsWith(line + CACHE_NAME_LENGTH, length - CACHE_NAME_LENGTH, CACHE_HIT,
                        sizeof CACHE_HIT - 1)) {
    // A cache's copy carries the time it was stored, not the time now.
    logLine(LOG_LEVEL_ERROR, "http server data is cached");
    answer.iHeaderTimeValid = 0;
  }
  return length;
}

// SysTimeInvalid's work, which the change monitor shares.
int clockInvalid() {
  timeval now = {};
  if (gettimeofday(&now, nullptr) == -1) {
    logLine(LOG_LEVEL_ERROR, "SysTimeInvalid, gettimeofday");
    return KAVOPLEX_CLOCK_INVALID;
  }
  return now.tv_sec < PLAUSIBLE_TIME_FROM || now.tv_sec > PLAUSIBLE_TIME_UNTIL
             ? KAVOPLEX_CLOCK_INVALID
             : KAVOPLEX_CLOCK_VALID;
}

}  // namespace

int SysTimeInvalid() noexcept { return clockInvalid(); }

int SyncTime(int timeout) noexcept {
  CurlHandle handle(libraryLoaded(libcurl) ? sym_curl_easy_init() : nullptr);
  if (!handle) {
    logLine(LOG_LEVEL_ERROR, "curl_easy_init failed");
    return KAVOPLEX_SYNC_NO_HANDLE;
  }
  sym_curl_easy_setopt(handle.get(), CURLOPT_URL, TIME_SERVER_URL);
  sym_curl_easy_setopt(handle.get(), CURLOPT_NOBODY, 1L);
  // Handed over unchecked: libcurl refuses a negative value or one too large for its
  // milliseconds and keeps its default, so those mean no limit, as 0 does.
  sym_curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, static_cast<long>(timeout));
  HeaderTime answer;
  sym_curl_easy_setopt(handle.get(), CURLOPT_HEADERFUNCTION, onTimeHeader);
  sym_curl_easy_setopt(handle.get(), CURLOPT_HEADERDATA, &answer);
  // Without it libcurl changes the process-wide SIGPIPE handling around every transfer, which
  // races any other thread of the caller that sets or relies on it.
  sym_curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
  const CURLcode result = sym_curl_easy_perform(handle.get());
  // The handle goes before anything is logged.
  handle.reset();
  if (result != CURLE_OK) {
    logLine(LOG_LEVEL_ERROR, "curl_easy_perform failed, result=%d", static_cast<int>(result));
    return static_cast<int>(result);
  }
  if (answer.iHeaderTimeValid == 0) {
    logLine(LOG_LEVEL_ERROR, "no valid time available");
    return KAVOPLEX_SYNC_NO_DATE;
  }
  if (settimeofday(&answer.stHeaderTime, nullptr) == -1) {
    logLine(LOG_LEVEL_ERROR, "[kavoplex]SyncTime, settimeofday.");
    return KAVOPLEX_SYNC_NOT_SET;
  }
  return KAVOPLEX_SYNC_OK;
}

// ---- The build: the library's version and its clock settings ----

namespace {

// The longest version text: three numbers of at most five digits each, two dots and the NUL.
constexpr size_t VERSION_TEXT_LIMIT = 3 * 5 + 2 + 1;
static_assert(VERSION_TEXT_LIMIT <= KAVOPLEX_VERSION_TEXT_SIZE,
              "the version text may not fit the header's buffer size");
static_assert(KAVOPLEX_VERSION_MAJOR <= 99999 && KAVOPLEX_VERSION_MINOR <= 99999 &&
                  KAVOPLEX_VERSION_PATCH <= 99999,
              "a version number has more digits than the version text holds");

}  // namespace

int kavoplexVersion(char* version, int versionSize, int64_t* clockValidFrom,
                    int64_t* clockValidUntil, int64_t* syncTimeFloor) noexcept {
  if (version == nullptr || versionSize < KAVOPLEX_VERSION_TEXT_SIZE || clockValidFrom == nullptr ||
      clockValidUntil == nullptr || syncTimeFloor == nullptr) {
    return KAVOPLEX_VERSION_BAD_ARGUMENT;
  }
  std::snprintf(version, KAVOPLEX_VERSION_TEXT_SIZE, "%d.%d.%d", KAVOPLEX_VERSION_MAJOR,
                KAVOPLEX_VERSION_MINOR, KAVOPLEX_VERSION_PATCH);
  *clockValidFrom = PLAUSIBLE_TIME_FROM;
  *clockValidUntil = PLAUSIBLE_TIME_UNTIL;
  *syncTimeFloor = SYNC_TIME_FLOOR;
  return KAVOPLEX_VERSION_OK;
}

// ---- Device serial: the response file and its parser ----

namespace {

// The device service's last answer, which every function of the device serial reads.
constexpr char RESPONSE_FILE[] = KAVOPLEX_SERIAL_RESPONSE_PATH;
ReplacedFile responseFile{RESPONSE_FILE, Durability::PERSISTENT};

struct XmlDocDeleter {
  void operator()(xmlDoc* document) const noexcept { sym_xmlFreeDoc(document); }
};
using XmlDocument = std::unique_ptr<xmlDoc, XmlDocDeleter>;

struct XmlDeleter {
  void operator()(xmlChar* text) const noexcept { (*sym_xmlFree)(text); }
};
using XmlText = std::unique_ptr<xmlChar, XmlDeleter>;

const char* textOf(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

bool isNamed(const xmlNode* node, const char* name) {
  return sym_xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

const char* nameOf(const xmlNode* node) { return node->name != nullptr ? textOf(node->name) : ""; }

// The joined text of an element's children, entity references replaced.
XmlText elementText(xmlDoc* document, const xmlNode* element) {
  return XmlText(sym_xmlNodeListGetString(document, element->children, 1));
}

// NOLINTNEXTLINE(cert-dcl50-cpp): libxml2's generic error handler is a C variadic function
void ignoreXmlMessage(void* /*context*/, const char* /*format*/, ...) {}
// From 2.12.0 on, the structured error handler gets the error read-only.
#if LIBXML_VERSION >= 21200
void ignoreXmlError(void* /*context*/, const xmlError* /*error*/) {}
#else
void ignoreXmlError(void* /*context*/, xmlError* /*error*/) {}
#endif

// libxml2 reports what no parser option silences (allocation failures, errors of its tree
// functions) through the calling thread's error handlers, which write to standard error unless
// the program set its own. While one of these lives, such reports go nowhere; the thread's own
// handlers are put back when it goes. Inactive when libxml2 is not loaded.
class XmlReportsSilenced {
 public:
  explicit XmlReportsSilenced(bool xmlLoaded) noexcept : active_(xmlLoaded) {
    if (!active_) {
      return;
    }
    generic_ = *sym___xmlGenericError();
    genericContext_ = *sym___xmlGenericErrorContext();
    structured_ = *sym___xmlStructuredError();
    structuredContext_ = *sym___xmlStructuredErrorContext();
    sym_xmlSetGenericErrorFunc(nullptr, ignoreXmlMessage);
    sym_xmlSetStructuredErrorFunc(nullptr, ignoreXmlError);
  }
  ~XmlReportsSilenced() {
    if (active_) {
      sym_xmlSetGenericErrorFunc(genericContext_, generic_);
      sym_xmlSetStructuredErrorFunc(structuredContext_, structured_);
    }
  }
  XmlReportsSilenced(const XmlReportsSilenced&) = delete;
  XmlReportsSilenced& operator=(const XmlReportsSilenced&) = delete;
  XmlReportsSilenced(XmlReportsSilenced&&) = delete;
  XmlReportsSilenced& operator=(XmlReportsSilenced&&) = delete;

 private:
  bool active_;
  xmlGenericErrorFunc generic_ = nullptr;
  void* genericContext_ = nullptr;
  xmlStructuredErrorFunc structured_ = nullptr;
  void* structuredContext_ = nullptr;
};

// A real answer is about a hundred bytes; a file far larger is not one.
constexpr size_t RESPONSE_SIZE_LIMIT = 16384;

// A context keeps every name that its parses met; one that has met more names than a few answers
// hold (files of other shapes) is dropped rather than kept growing.
constexpr int THREAD_PARSER_NAMES_KEPT = 64;

// What a parse left in its context: the dictionary of the names it met, and the document, handed
// over only if it is well-formed (any other is freed), leaving none in the context.
#if KAVOPLEX_XML_CONTEXT_ACCESSORS
xmlDict* dictionaryOf(xmlParserCtxt* context) { return sym_xmlCtxtGetDict(context); }
XmlDocument takeDocument(xmlParserCtxt* context) {
  return XmlDocument(sym_xmlCtxtGetDocument(context));
}
#else
xmlDict* dictionaryOf(xmlParserCtxt* context) { return context->dict; }
XmlDocument takeDocument(xmlParserCtxt* context) {
  XmlDocument document(std::exchange(context->myDoc, nullptr));
  if (context->wellFormed == 0) {
    document.reset();
  }
  return document;
}
#endif

// The parser context of one parse. Making and freeing a context takes libxml2's process-wide
// dictionary lock, as does every document that shares the context's dictionary, so parses from
// several threads at once queued behind each other: each thread now reuses a context of its own
// (freed when the thread ends), and documents are parsed without the dictionary
// (XML_PARSE_NODICT), so a parse takes no process-wide lock at all. Without a thread key the
// context serves this parse alone.
class XmlParser {
 public:
  XmlParser() {
    if (threadParserKeyMade) {
      context_ = static_cast<xmlParserCtxt*>(pthread_getspecific(threadParserKey));
      kept_ = context_ != nullptr;
    }
    if (context_ == nullptr) {
      context_ = sym_xmlNewParserCtxt();
      kept_ = context_ != nullptr && threadParserKeyMade &&
              pthread_setspecific(threadParserKey, context_) == 0;
    }
  }
  ~XmlParser() {
    if (context_ == nullptr) {
      return;
    }
    if (kept_ && sym_xmlDictSize(dictionaryOf(context_)) > THREAD_PARSER_NAMES_KEPT) {
      kept_ = pthread_setspecific(threadParserKey, nullptr) != 0;
    }
    if (!kept_) {
      sym_xmlFreeParserCtxt(context_);
    }
  }
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;
  XmlParser(XmlParser&&) = delete;
  XmlParser& operator=(XmlParser&&) = delete;

  xmlParserCtxt* get() const { return context_; }

 private:
  xmlParserCtxt* context_ = nullptr;
  bool kept_ = false;
};

struct HeapDeleter {
  void operator()(char* block) const noexcept { std::free(block); }
};
using HeapBlock = std::unique_ptr<char, HeapDeleter>;

// The document in `bytes`, if they hold a well-formed one. The whole text is handed to the
// parser as one last chunk: a parse fed that way neither copies the text again nor asks an
// input for more, which is most of the work of a parse from memory for a text this small.
XmlDocument parseInMemory(const char* bytes, size_t length) {
  constexpr int OPTIONS =
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NODICT;
  const XmlParser parser;
  xmlParserCtxt* context = parser.get();
  if (context == nullptr || sym_xmlCtxtResetPush(context, nullptr, 0, nullptr, nullptr) != 0) {
    return XmlDocument();
  }
  sym_xmlCtxtUseOptions(context, OPTIONS);
  sym_xmlParseChunk(context, bytes, static_cast<int>(length), 1);
  return takeDocument(context);
}

// The answer is a local file, but one written from what the network sent, and it outlives a
// reboot: it is taken only as a regular file no larger than the limit, read with one bounded
// read and parsed from memory, never with the network, and a document that declares a DTD (and
// with it entities, whose expansion could cost without bound) is refused before any of its
// text is built. The caller has loaded libxml2.
XmlDocument readResponseFile(const char* path) {
  size_t fileSize = 0;
  const Descriptor file(openRegularFile(path, 0, &fileSize));
  if (!file.isOpen()) {
    return XmlDocument();
  }
  // One byte past the limit tells a file that is too large without reading the rest of it. The
  // buffer is as large as the file, not the limit: a block of the limit's size at every parse
  // made the allocator grow and trim the heap around it.
  const size_t wanted =
      fileSize > 0 ? std::min(fileSize, RESPONSE_SIZE_LIMIT + 1) : RESPONSE_SIZE_LIMIT + 1;
  const HeapBlock bytes(static_cast<char*>(std::malloc(wanted)));
  if (!bytes) {
    return XmlDocument();
  }
  const ReadResult answer = readUpTo(file.get(), bytes.get(), wanted, fileSize);
  if (answer.error != 0 || answer.bytes == 0 || answer.bytes > RESPONSE_SIZE_LIMIT) {
    return XmlDocument();
  }
  XmlDocument document = parseInMemory(bytes.get(), answer.bytes);
  if (document && sym_xmlGetIntSubset(document.get()) != nullptr) {
    document.reset();
  }
  return document;
}

// What one child of the root tells about the serial: found, not found, or the serial is too
// long for the caller's buffer (which ends the parse).
enum class ChildVerdict { KEEP, FOUND, NOT_FOUND, TOO_LONG };

ChildVerdict takeDevSerial(xmlDoc* document, const xmlNode* node, char* pcDevSerial,
                           int iDevSeralLen) {
  const XmlText text = elementText(document, node);
  if (!text) {
    return ChildVerdict::KEEP;
  }
  const size_t length = std::strlen(textOf(text.get()));
  // Compared signed and wide: a negative capacity holds nothing.
  if (static_cast<long long>(length) + 1 > static_cast<long long>(iDevSeralLen)) {
    logLine(LOG_LEVEL_ERROR, "device serial is too long! device serial is %s, len is %d",
            textOf(text.get()), static_cast<int>(length));
    return ChildVerdict::TOO_LONG;
  }
  std::memcpy(pcDevSerial, text.get(), length + 1);
  return ChildVerdict::FOUND;
}

ChildVerdict readChild(xmlDoc* document, const xmlNode* node, char* pcDevSerial, int iDevSeralLen) {
  logLine(LOG_LEVEL_DEBUG, "parse_authentication_doc name is %s.", nameOf(node));
  if (isNamed(node, "devSerial")) {
    return takeDevSerial(document, node, pcDevSerial, iDevSeralLen);
  }
  if (isNamed(node, "resultCode")) {
    const XmlText text = elementText(document, node);
    if (text) {
      logLine(LOG_LEVEL_INFO, "parse_DevSerial_File resultCode = %s", textOf(text.get()));
    }
    return ChildVerdict::KEEP;
  }
  if (isNamed(node, "errorCode")) {
    const XmlText text = elementText(document, node);
    if (text) {
      logLine(LOG_LEVEL_INFO, "parse_DevSerial_File errorCode = %s", textOf(text.get()));
    }
    return ChildVerdict::NOT_FOUND;
  }
  return ChildVerdict::KEEP;
}

// getParseFileSize's answer, which the parser shares.
int fileSizeOf(const char* path) {
  struct stat status {};
  if (path == nullptr || stat(path, &status) != 0) {
    return KAVOPLEX_FILE_SIZE_NONE;
  }
  return static_cast<int>(static_cast<uint32_t>(status.st_size));
}

// The serial out of the answer in the file at `path`: the response file, or a fetch's new answer
// before it takes the response file's place. The lines name the response file either way.
int parseResponse(const char* path, char* pcDevSerial, int iDevSeralLen) {
  if (fileSizeOf(path) == KAVOPLEX_FILE_SIZE_NONE) {
    logLine(LOG_LEVEL_ERROR, "File [%s] is Empty, Parse Failed.", RESPONSE_FILE);
    return KAVOPLEX_PARSE_FAILED;
  }
  // No document when libxml2 cannot be loaded: the parse fails with its usual line.
  const bool xmlLoaded = libraryLoaded(libxml2);
  const XmlReportsSilenced silenced(xmlLoaded);
  const XmlDocument document = xmlLoaded ? readResponseFile(path) : XmlDocument();
  if (!document) {
    logLine(LOG_LEVEL_ERROR, "Parse %s failed.", RESPONSE_FILE);
    return KAVOPLEX_PARSE_FAILED;
  }
  const xmlNode* root = sym_xmlDocGetRootElement(document.get());
  if (root == nullptr) {
    logLine(LOG_LEVEL_ERROR, "Get root failed.");
    return KAVOPLEX_PARSE_FAILED;
  }
  if (!isNamed(root, "response")) {
    logLine(LOG_LEVEL_ERROR, "Current xml is %s, not response.", nameOf(root));
    return KAVOPLEX_PARSE_FAILED;
  }
  logLine(LOG_LEVEL_INFO, "parse_DevSerial_File file is %s.", RESPONSE_FILE);
  bool found = false;
  for (const xmlNode* node = root->children; node != nullptr; node = node->next) {
    switch (readChild(document.get(), node, pcDevSerial, iDevSeralLen)) {
      case ChildVerdict::TOO_LONG:
        return KAVOPLEX_PARSE_FAILED;
      case ChildVerdict::FOUND:
        found = true;
        break;
      case ChildVerdict::NOT_FOUND:
        found = false;
        break;
      case ChildVerdict::KEEP:
        break;
    }
  }
  if (!found) {
    logLine(LOG_LEVEL_ERROR, "Failed to get device serial, device_serial is null");
    return KAVOPLEX_PARSE_FAILED;
  }
  logLine(LOG_LEVEL_ERROR, "device serial is %s.", pcDevSerial);
  return KAVOPLEX_PARSE_OK;
}

}  // namespace

int getParseFileSize(const char* pcFilePath) noexcept { return fileSizeOf(pcFilePath); }

int parse_DevSerial_File(char* pcDevSerial, int iDevSeralLen) noexcept {
  return parseResponse(RESPONSE_FILE, pcDevSerial, iDevSeralLen);
}

// ---- Device serial: the service domain and the fetch through the device-service SDK ----

namespace {

constexpr char USER_RESET_FLAG_FILE[] = "/data/userResetFlag.txt";

constexpr size_t CDN_BUFFER_SIZE = 17;
constexpr size_t DOMAIN_BUFFER_SIZE = KAVOPLEX_DOMAIN_SIZE;
constexpr size_t FEATURE_CODE_BUFFER_SIZE = 25;
constexpr size_t RESET_FLAG_BUFFER_SIZE = 25;

// The SDK's request as the 32-bit set lays it out.
static_assert(sizeof(void*) != 4 || (sizeof(DevSerialReqData) == 20 &&
                                     offsetof(DevSerialReqData, pcFeatureCode) == 4 &&
                                     offsetof(DevSerialReqData, pcResetFlag) == 8),
              "a serial request is five 4-byte words on a 32-bit set");

// voplex_getDomainName's work, which the fetch shares.
int formDomainName(char* pcCDN) {
  if (pcCDN == nullptr) {
    logLine(LOG_LEVEL_ERROR, "Input param(pcCDN) is null");
    return KAVOPLEX_DOMAIN_NULL_BUFFER;
  }
  char cdn[CDN_BUFFER_SIZE] = {};
  std::memset(pcCDN, 0, DOMAIN_BUFFER_SIZE);
  const int status = HW_GetCDNInfo(cdn, static_cast<int>(sizeof cdn));
  if (status != 0) {
    logLine(LOG_LEVEL_ERROR, "Failed to get CDN info, ret = %d", status);
    return status;
  }
  // The precision keeps the read inside the CDN buffer even if the library left no NUL there.
  std::snprintf(pcCDN, DOMAIN_BUFFER_SIZE, "%s%.*s", "auth-", static_cast<int>(CDN_BUFFER_SIZE - 1),
                cdn);
  logLine(LOG_LEVEL_INFO, "CDN is %s", pcCDN);
  return KAVOPLEX_DOMAIN_OK;
}

}  // namespace

int voplex_getDomainName(char* pcCDN) noexcept { return formDomainName(pcCDN); }

namespace {

// The device-service SDK's session, from QN_GLOBAL_INIT to QN_GLOBAL_DEINIT: shut down exactly
// once, by end() where the order of release matters, else when its owner goes.
class ServiceSession {
 public:
  explicit ServiceSession(const char* domain) : status_(QN_GLOBAL_INIT(domain)) {}
  ~ServiceSession() { end(); }
  ServiceSession(const ServiceSession&) = delete;
  ServiceSession& operator=(const ServiceSession&) = delete;
  ServiceSession(ServiceSession&&) = delete;
  ServiceSession& operator=(ServiceSession&&) = delete;

  // QN_GLOBAL_INIT's status: 0 when the session runs.
  int status() const { return status_; }
  void end() {
    if (status_ == 0 && !ended_) {
      ended_ = true;
      QN_GLOBAL_DEINIT();
    }
  }

 private:
  int status_;
  bool ended_ = false;
};

// Closes the stream of the SDK's answer and tells whether all of it reached the file, also when
// one of the SDK's own writes failed on the way.
bool closeAnswer(File& stream) {
  const bool written = std::ferror(stream.get()) == 0;
  return closeFile(stream) && written;
}

}  // namespace

int getDeviceSerialFromQuenMedia(char* pcDevSerial, int iDevSeralLen) noexcept {
  if (pcDevSerial == nullptr || iDevSeralLen < KAVOPLEX_SERIAL_MIN_SIZE) {
    logLine(LOG_LEVEL_ERROR, "Input param error, iDevSeralLen = %d", iDevSeralLen);
    return KAVOPLEX_FETCH_BAD_BUFFER;
  }
  char domain[DOMAIN_BUFFER_SIZE] = {};
  const int status = formDomainName(domain);
  if (status != KAVOPLEX_DOMAIN_OK) {
    logLine(LOG_LEVEL_ERROR, "voplex_getDomainName failed, ret = %d", status);
    return status;
  }
  ServiceSession session(domain);
  if (session.status() != 0) {
    logLine(LOG_LEVEL_ERROR, "Failed to QN_GLOBAL_INIT, iRet = %d", session.status());
    return session.status();
  }
  DevSerialRetData stDevSerialRetData{};
  DevSerialReqData stDevSerialReqData{};
  char featureCode[FEATURE_CODE_BUFFER_SIZE] = {};
  char resetFlag[RESET_FLAG_BUFFER_SIZE] = {};
  std::memset(pcDevSerial, 0, static_cast<size_t>(iDevSeralLen));

  HW_GetFeatureCode(featureCode, static_cast<int>(sizeof featureCode));
  // The SDK reads the text up to its NUL: the buffer's last byte stays one, whatever the
  // hardware library left there, as the composite ID takes at most 24 bytes of it too.
  featureCode[FEATURE_CODE_BUFFER_SIZE - 1] = '\0';
  stDevSerialReqData.pcFeatureCode = featureCode;
  resetFlag[0] = access(USER_RESET_FLAG_FILE, F_OK) == 0 ? '3' : '1';
  stDevSerialReqData.pcResetFlag = resetFlag;

  // The answer goes into a new file that takes the response file's place only once it is
  // complete, so a failed or cut-short fetch never costs the stored serial and a reader never
  // meets a half-written answer.
  FileReplacement answer(responseFile, O_RDWR);
  File stream = answer.openStream("w+");
  if (!stream) {
    session.end();
    logLine(LOG_LEVEL_ERROR, "stDevSerialRetData.pXmlFile == NULL");
    return KAVOPLEX_FETCH_NO_FILE;
  }
  stDevSerialRetData.pXmlFile = stream.get();
  if (QN_GET_DEV_SERIAL(&stDevSerialReqData, domain, &stDevSerialRetData) != 0) {
    // The SDK is shut down while the stream it was given is still open.
    session.end();
    stream.reset();
    logLine(LOG_LEVEL_ERROR, "Failed to QN_GET_DEV_SERIAL");
    return KAVOPLEX_FETCH_FAILED;
  }
  const bool complete = closeAnswer(stream);
  session.end();
  // The new answer is parsed before it replaces the stored one: one without a serial costs none.
  if (complete && parseResponse(answer.path(), pcDevSerial, iDevSeralLen) != KAVOPLEX_PARSE_OK) {
    logLine(LOG_LEVEL_ERROR, "Failed to parse file %s", RESPONSE_FILE);
    return KAVOPLEX_FETCH_FAILED;
  }
  if (!complete || !answer.commit(Placement::REPLACING)) {
    logLine(LOG_LEVEL_ERROR, "Failed to store the answer as %s", RESPONSE_FILE);
    return KAVOPLEX_FETCH_FAILED;
  }
  return KAVOPLEX_FETCH_OK;
}

// ---- Device serial: the stored serial and the composite device ID ----

namespace {

constexpr size_t SERIAL_BUFFER_SIZE = KAVOPLEX_SERIAL_SIZE;
constexpr int SERIAL_ATTEMPTS = 5;
constexpr useconds_t SERIAL_RETRY_PAUSE_US = 500000;

// The record callers share with the set's other software.
static_assert(sizeof(CompositeDeviceId) == 72, "CompositeDeviceId is 72 bytes");
static_assert(sizeof(CompositeDeviceId::s8DeviceID) == KAVOPLEX_COMPOSITE_ID_SIZE,
              "the text fills the record");
static_assert(offsetof(CompositeDeviceId, s8DeviceID) == 4, "s8DeviceID follows the length");
// A stored serial that its file does not yield fails the composite ID with the status the
// serial's line shows.
static_assert(KAVOPLEX_SERIAL_NOT_FOUND == KAVOPLEX_COMPOSITE_FAILED,
              "a serial not found is the composite ID's failure under the same number");

// voplex_getDeviceSerial's work, which the composite device ID shares.
int readStoredSerial(char* pcDevSerial, int iDevSeralLen) {
  if (pcDevSerial == nullptr || iDevSeralLen < KAVOPLEX_SERIAL_MIN_SIZE) {
    logLine(LOG_LEVEL_ERROR, "Input param error, iDevSeralLen = %d", iDevSeralLen);
    return KAVOPLEX_SERIAL_BAD_BUFFER;
  }
  std::memset(pcDevSerial, 0, static_cast<size_t>(iDevSeralLen));
  if (access(RESPONSE_FILE, F_OK) != 0) {
    logLine(LOG_LEVEL_ERROR, "Failed to get device serial, file %s not exist", RESPONSE_FILE);
    return KAVOPLEX_SERIAL_NO_FILE;
  }
  if (parseResponse(RESPONSE_FILE, pcDevSerial, iDevSeralLen) != KAVOPLEX_PARSE_OK) {
    logLine(LOG_LEVEL_ERROR, "Failed to parse_DevSerial_File %s", RESPONSE_FILE);
    return KAVOPLEX_SERIAL_NOT_FOUND;
  }
  return KAVOPLEX_SERIAL_OK;
}

// The composite device ID of a serial read: the feature code asked, and the two put together in
// the cleared record. The change monitor shares it, without the wait for a missing file.
int composeDeviceId(const char (&serial)[SERIAL_BUFFER_SIZE], CompositeDeviceId& record) {
  char featureCode[FEATURE_CODE_BUFFER_SIZE] = {};
  const int status = HW_GetFeatureCode(featureCode, static_cast<int>(sizeof featureCode));
  if (status != 0) {
    logLine(LOG_LEVEL_ERROR, "Failed to get feature code, ret = %d", status);
    return KAVOPLEX_COMPOSITE_FAILED;
  }
  if (featureCode[0] == '\0') {
    logLine(LOG_LEVEL_ERROR, "Failed to get feature code");
    return KAVOPLEX_COMPOSITE_FAILED;
  }
  // The precision keeps the read inside the feature-code buffer whatever the library left there.
  const int length =
      std::snprintf(record.s8DeviceID, sizeof record.s8DeviceID, "%.*s%s",
                    static_cast<int>(FEATURE_CODE_BUFFER_SIZE - 1), featureCode, serial);
  record.u32DeviceIDLen = static_cast<uint32_t>(length);
  logLine(LOG_LEVEL_INFO, "psDeviceId->s8DeviceID is %s", record.s8DeviceID);
  return KAVOPLEX_COMPOSITE_OK;
}

}  // namespace

int voplex_getDeviceSerial(char* pcDevSerial, int iDevSeralLen) noexcept {
  return readStoredSerial(pcDevSerial, iDevSeralLen);
}

int QN_DEVICE_GET_DEVICEID(CompositeDeviceId* psDeviceId) noexcept {
  if (psDeviceId == nullptr) {
    logLine(LOG_LEVEL_ERROR, "Input param error");
    return KAVOPLEX_COMPOSITE_NULL_RECORD;
  }
  char serial[SERIAL_BUFFER_SIZE] = {};
  std::memset(psDeviceId, 0, sizeof *psDeviceId);

  size_t serialLength = 0;
  for (int attempt = 0; attempt < SERIAL_ATTEMPTS; ++attempt) {
    const int status = readStoredSerial(serial, static_cast<int>(sizeof serial));
    if (status == KAVOPLEX_SERIAL_OK) {
      logLine(LOG_LEVEL_INFO, "Get device serial success, device_serial is %s", serial);
      serialLength = std::strlen(serial);
      break;
    }
    if (status != KAVOPLEX_SERIAL_NO_FILE) {
      // Only KAVOPLEX_SERIAL_NOT_FOUND comes here: the serial's buffer is always a valid one.
      logLine(LOG_LEVEL_ERROR, "Failed to get device serial, iRet = %d", status);
      return KAVOPLEX_COMPOSITE_FAILED;
    }
    logLine(LOG_LEVEL_ERROR, "Failed to open device_serial file, sleep 500ms, iRetryNum = %d",
            attempt);
    usleep(SERIAL_RETRY_PAUSE_US);
  }
  if (serialLength == 0) {
    logLine(LOG_LEVEL_ERROR, "Failed to get device serial");
    return KAVOPLEX_COMPOSITE_FAILED;
  }
  return composeDeviceId(serial, *psDeviceId);
}

// ---- Change monitor: which answers changed, learnt from the kernel's events ----
//
// A monitor keeps, for each of its topics, the answer it last reported (status and bytes, as the
// topic's function gives them) and asks again only when something that the answer reads may have
// changed: inotify watches of the files' directories (a directory that is not there yet through
// the nearest one above it), the routing socket's link and IPv4 address groups, the mount table
// (whose change poll shows as POLLPRI), and a timer at the clock window's next bound that a set
// clock also ends. What sends no event is asked at the caller's interval: the driver's wlan0
// signal (the statistics request of getNetStatus, through nl80211 where it is refused), the
// network name (GetSSID's own request), the hardware library's feature code, and every topic whose
// event source could not be had. The sources sit in one epoll set, the caller's descriptor. Events
// are only taken in by kavoplexMonitorDrain, so the monitor does nothing between calls, and the
// events grouped before the answers are asked bring a burst down to one asking.

namespace {

// Events this close to the one before make one change, up to this long after the first.
constexpr long long GROUP_QUIET_NS = 10000000;
constexpr long long GROUP_MOST_NS = 50000000;
constexpr long long NS_PER_MS = 1000000;
constexpr long long NS_PER_S = 1000000000;

// What tells of a change of a topic's answer, besides the files it reads.
enum Source : unsigned {
  NO_SOURCE = 0,
  LINK_EVENTS = 1U << 0,   // a link or an IPv4 address changed
  MOUNT_EVENTS = 1U << 1,  // the mount table changed
  CLOCK_EVENTS = 1U << 2,  // the clock crossed a bound of the plausible window, or was set
  SIGNAL_LEVEL = 1U << 3,  // wlan0's signal, asked at every interval
  INTERVAL = 1U << 4,      // nothing tells: the answer itself is asked at every interval
};

// The files that the topics read, by number: the table below then holds no address, which would
// cost every process that links the library a relocation more at its start.
enum class ReadFile : uint8_t {
  NONE,
  COUNTRY,
  LANGUAGE,
  MAC,
  DEVICE_ID,
  MODEL_NAME,
  SEED,
  RESPONSE,
  APP_SECRET
};

const char* pathOf(ReadFile file) {
  switch (file) {
    case ReadFile::COUNTRY:
      return COUNTRY_PATH;
    case ReadFile::LANGUAGE:
      return LANGUAGE_PATH;
    case ReadFile::MAC:
      return MAC_ADDRESS_PATH;
    case ReadFile::DEVICE_ID:
      return DEVICE_ID_PATH;
    case ReadFile::MODEL_NAME:
      return MODEL_NAME_PATH;
    case ReadFile::SEED:
      return SEED_TIME_PATH;
    case ReadFile::RESPONSE:
      return RESPONSE_FILE;
    case ReadFile::APP_SECRET:
      return APP_SECRET_PATH;
    case ReadFile::NONE:
      break;
  }
  return nullptr;
}

// What each topic's answer reads, as a monitor learns of its changes.
struct TopicReads {
  unsigned topic;
  unsigned sources;
  std::array<ReadFile, 2> files;  // NONE when fewer
};

constexpr TopicReads TOPIC_READS[] = {
    {KAVOPLEX_TOPIC_COUNTRY, NO_SOURCE, {ReadFile::COUNTRY}},
    {KAVOPLEX_TOPIC_LANGUAGE, NO_SOURCE, {ReadFile::LANGUAGE}},
    {KAVOPLEX_TOPIC_STORAGE, MOUNT_EVENTS, {}},
    {KAVOPLEX_TOPIC_MAC, NO_SOURCE, {ReadFile::MAC}},
    {KAVOPLEX_TOPIC_NETWORK, LINK_EVENTS | SIGNAL_LEVEL, {}},
    {KAVOPLEX_TOPIC_SSID, LINK_EVENTS | INTERVAL, {}},
    // The record, and eth0's address in sysfs while it is missing.
    {KAVOPLEX_TOPIC_DEVICE_ID, LINK_EVENTS, {ReadFile::DEVICE_ID}},
    // The model name, the seed, and eth0's address in sysfs.
    {KAVOPLEX_TOPIC_URL_GUID, LINK_EVENTS, {ReadFile::MODEL_NAME, ReadFile::SEED}},
    {KAVOPLEX_TOPIC_CLOCK, CLOCK_EVENTS, {}},
    {KAVOPLEX_TOPIC_SERIAL, NO_SOURCE, {ReadFile::RESPONSE}},
    // The stored answer, and the hardware library's feature code, of which nothing tells.
    {KAVOPLEX_TOPIC_COMPOSITE_ID, INTERVAL, {ReadFile::RESPONSE}},
    {KAVOPLEX_TOPIC_APP_ID, NO_SOURCE, {ReadFile::APP_SECRET}},
};
constexpr size_t TOPIC_COUNT = std::size(TOPIC_READS);

constexpr bool everyTopicHasItsRow() {
  unsigned covered = 0;
  for (size_t row = 0; row < TOPIC_COUNT; ++row) {
    if (TOPIC_READS[row].topic != 1U << row) {
      return false;
    }
    covered |= TOPIC_READS[row].topic;
  }
  return covered == KAVOPLEX_TOPICS_ALL;
}
static_assert(everyTopicHasItsRow(), "TOPIC_READS holds every topic in the order of its bit");

// The topics among `topics` whose answers read `sources`.
unsigned topicsOfSources(unsigned topics, unsigned sources) {
  unsigned found = 0;
  for (const TopicReads& reads : TOPIC_READS) {
    if ((reads.sources & sources) != 0) {
      found |= reads.topic;
    }
  }
  return found & topics;
}

// One answer of a topic: its status and the bytes its function left in a zeroed buffer.
constexpr size_t ANSWER_BYTES = sizeof(CompositeDeviceId);
static_assert(KAVOPLEX_NET_STATUS_SIZE + 2 <= ANSWER_BYTES && KAVOPLEX_SSID_SIZE <= ANSWER_BYTES &&
                  KAVOPLEX_GUID_SIZE <= ANSWER_BYTES && KAVOPLEX_SERIAL_SIZE <= ANSWER_BYTES,
              "every answer fits");
static_assert(KAVOPLEX_APP_ID_SIZE <= ANSWER_BYTES, "an application's identifier fits");
struct Answer {
  int status = 0;
  std::array<char, ANSWER_BYTES> bytes{};

  bool operator==(const Answer& other) const {
    return status == other.status && bytes == other.bytes;
  }
  bool operator!=(const Answer& other) const { return !(*this == other); }
};

// The composite device ID as QN_DEVICE_GET_DEVICEID gives it once its wait is over: a missing
// response file, which the wait would end early when it appeared, tells of itself by an event.
int compositeWithoutWait(CompositeDeviceId& record) {
  char serial[SERIAL_BUFFER_SIZE] = {};
  if (readStoredSerial(serial, static_cast<int>(sizeof serial)) != KAVOPLEX_SERIAL_OK ||
      serial[0] == '\0') {
    return KAVOPLEX_COMPOSITE_FAILED;
  }
  return composeDeviceId(serial, record);
}

// What the driver said of wlan0's signal at the last interval: getNetStatus's and NetworkOk's
// request, whose answer they read only through the quality record, and which of the kernel's
// interfaces answered it.
struct SignalReading {
  bool answered = false;
  iw_quality quality{};
  int source = KAVOPLEX_WIRELESS_SOURCE_NONE;

  bool operator==(const SignalReading& other) const {
    return answered == other.answered && source == other.source &&
           std::memcmp(&quality, &other.quality, sizeof quality) == 0;
  }
};

SignalReading readSignal(const Descriptor& probe) {
  SignalReading reading;
  reading.answered = getWirelessStats(probe, WIRELESS_INTERFACE, reading.quality);
  reading.source = wirelessSourceOf(WIRELESS_INTERFACE);
  if (!reading.answered) {
    reading.quality = {};
  }
  return reading;
}

// The application key whose identifier stands for every application's in a monitor.
constexpr char MONITOR_APP_KEY[] = "kavoplex.change-monitor";

// The topic's answer now, asked by its function's own work. `probe` is the monitor's probe
// socket, which carries the network name's request when it is open.
Answer askTopic(unsigned topic, const char* interfaceName, const Descriptor& probe) {
  Answer answer;
  char* bytes = answer.bytes.data();
  switch (topic) {
    case KAVOPLEX_TOPIC_COUNTRY:
      answer.status = readSettingCode(COUNTRY_PATH, "country", bytes, KAVOPLEX_COUNTRY_SIZE);
      break;
    case KAVOPLEX_TOPIC_LANGUAGE:
      answer.status = readSettingCode(LANGUAGE_PATH, "lang", bytes, KAVOPLEX_LANGUAGE_SIZE);
      break;
    case KAVOPLEX_TOPIC_STORAGE:
      answer.status = storeStatus(bytes, KAVOPLEX_STORE_STATUS_SIZE);
      break;
    case KAVOPLEX_TOPIC_MAC:
      answer.status = readMacAddress(bytes, KAVOPLEX_MAC_SIZE);
      break;
    case KAVOPLEX_TOPIC_NETWORK:
      // The status, the connectivity and which of the kernel's interfaces answers for wlan0's
      // signal: a card that moves to nl80211 at an unchanged status is a change too.
      answer.status = netStatus(bytes, KAVOPLEX_NET_STATUS_SIZE);
      bytes[KAVOPLEX_NET_STATUS_SIZE] = static_cast<char>(networkOk());
      bytes[KAVOPLEX_NET_STATUS_SIZE + 1] = static_cast<char>(readSignal(probe).source);
      break;
    case KAVOPLEX_TOPIC_SSID:
      answer.status = probe.isOpen() ? networkNameOn(probe, interfaceName, bytes)
                                     : networkName(interfaceName, bytes, KAVOPLEX_SSID_SIZE);
      break;
    case KAVOPLEX_TOPIC_DEVICE_ID:
      answer.status = deviceGuid(bytes, KAVOPLEX_GUID_SIZE);
      break;
    case KAVOPLEX_TOPIC_URL_GUID:
      // The GUID of every URL is the digest of the same inputs followed by the URL: it changes
      // exactly when the one of the empty URL does.
      answer.status = urlGuid("", bytes, KAVOPLEX_URL_GUID_SIZE);
      break;
    case KAVOPLEX_TOPIC_CLOCK:
      answer.status = clockInvalid();
      break;
    case KAVOPLEX_TOPIC_SERIAL:
      answer.status = readStoredSerial(bytes, KAVOPLEX_SERIAL_SIZE);
      break;
    case KAVOPLEX_TOPIC_COMPOSITE_ID: {
      CompositeDeviceId record{};
      answer.status = compositeWithoutWait(record);
      std::memcpy(bytes, &record, sizeof record);
      break;
    }
    case KAVOPLEX_TOPIC_APP_ID:
      // Every application's identifier changes exactly when the secret does, so the one of a key
      // of the monitor's own stands for them all; the monitor never holds the secret.
      answer.status = appIdOf(MONITOR_APP_KEY, bytes, KAVOPLEX_APP_ID_SIZE);
      break;
    default:
      break;
  }
  return answer;
}

long long monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * NS_PER_S + now.tv_nsec;
}

// ---- The files: inotify watches of their directories ----

// What makes a directory's files count as changed: a file replaced by rename, created, written
// and closed, renamed away, removed or given other rights; and the directory itself removed or
// moved away.
constexpr uint32_t DIRECTORY_EVENTS = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                      IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                      IN_ONLYDIR;
// Placing a directory's watch again while it comes and goes: a bound on the rounds.
constexpr int PLACING_ROUNDS = 8;
// Room for the longest directory of the fixed paths and its NUL.
constexpr size_t DIRECTORY_PATH_SIZE = 64;
constexpr size_t INOTIFY_BUFFER_SIZE = 4096;

// The length of the directory part of `path` ("/" counts as 1).
size_t directoryLength(const char* path, size_t length) {
  while (length > 1 && path[length - 1] != '/') {
    --length;
  }
  return length > 1 ? length - 1 : 1;
}

// The files that a monitor's topics read, by the inotify watches of their directories: the files
// are replaced whole by rename, which a watch of the file itself would not outlive. A directory
// that is not there yet is watched through the nearest one above it that is, until it appears.
class FileWatches {
 public:
  // Takes the directories of the topics' files; at the monitor's making only.
  void add(unsigned topics) {
    for (const TopicReads& reads : TOPIC_READS) {
      for (const ReadFile file : reads.files) {
        if (file != ReadFile::NONE && (topics & reads.topic) != 0) {
          addFile(pathOf(file), reads.topic);
        }
      }
    }
  }

  bool empty() const { return count_ == 0; }

  // Opens the inotify instance and places every watch; false when no instance can be had.
  bool start() {
    inotify_ = Descriptor(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotify_.isOpen()) {
      logLine(LOG_LEVEL_ERROR, "inotify_init1: %s", std::strerror(errno));
      return false;
    }
    place();
    return true;
  }

  // No watch from now on: every file is left to the interval.
  void stop() { inotify_ = Descriptor(); }

  int descriptor() const { return inotify_.get(); }

  // The topics whose files no watch tells of.
  unsigned unwatched() const {
    unsigned topics = 0;
    for (const Directory& directory : directories()) {
      if (!inotify_.isOpen() || directory.watch < 0) {
        topics |= directory.topics;
      }
    }
    return topics;
  }

  unsigned allTopics() const {
    unsigned topics = 0;
    for (const Directory& directory : directories()) {
      topics |= directory.topics;
    }
    return topics;
  }

  // The topics whose files may have changed, from the events that wait; false when the read
  // failed (then every file's topic).
  bool read(unsigned& topics) {
    bool placeAgain = false;
    alignas(inotify_event) char buffer[INOTIFY_BUFFER_SIZE];
    for (;;) {
      const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0 && errno != EAGAIN) {
        logLine(LOG_LEVEL_ERROR, "inotify read: %s", std::strerror(errno));
        topics |= placeAgainAll();
        return false;
      }
      if (got <= 0) {
        break;
      }
      for (ssize_t at = 0; at < got;) {
        // The kernel writes the records one after another, each aligned for the next.
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        topics |= note(*event, placeAgain);
      }
    }
    if (placeAgain) {
      place();
    }
    return true;
  }

  // Every directory watched again where it now is (a mount may have covered one): all its
  // files' topics.
  unsigned placeAgainAll() {
    if (inotify_.isOpen()) {
      place();
    }
    return allTopics();
  }

 private:
  struct Directory {
    const char* path;      // a file's path, of which the first `length` bytes name the directory
    size_t length;         // of the directory
    size_t watchedLength;  // of the directory watched: it, or the nearest one above it that is
    int watch;             // -1: not watched
    unsigned topics;       // of its files
  };
  // At most one directory for each file of the table.
  static constexpr size_t MOST_DIRECTORIES = TOPIC_COUNT * 2;

  void addFile(const char* file, unsigned topic) {
    const size_t length = directoryLength(file, std::strlen(file));
    for (Directory& directory : directories()) {
      if (directory.length == length && std::strncmp(directory.path, file, length) == 0) {
        directory.topics |= topic;
        return;
      }
    }
    directories_[count_++] = {file, length, length, -1, topic};
  }

  struct Range {
    Directory* first;
    Directory* last;
    Directory* begin() const { return first; }
    Directory* end() const { return last; }
  };
  struct ConstRange {
    const Directory* first;
    const Directory* last;
    const Directory* begin() const { return first; }
    const Directory* end() const { return last; }
  };
  Range directories() { return {directories_.data(), directories_.data() + count_}; }
  ConstRange directories() const { return {directories_.data(), directories_.data() + count_}; }

  // The topics of the files of `directory` named `name`.
  static unsigned topicsOfFile(const Directory& directory, const char* name) {
    unsigned topics = 0;
    for (const TopicReads& reads : TOPIC_READS) {
      for (const ReadFile read : reads.files) {
        const char* file = pathOf(read);
        if (file != nullptr && (directory.topics & reads.topic) != 0 &&
            std::strncmp(file, directory.path, directory.length) == 0 &&
            file[directory.length] == '/' && std::strcmp(file + directory.length + 1, name) == 0) {
          topics |= reads.topic;
        }
      }
    }
    return topics & directory.topics;
  }

  // The topics that an event concerns, and whether a directory came or went.
  unsigned note(const inotify_event& event, bool& placeAgain) const {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      placeAgain = true;
      return allTopics();
    }
    const bool self = (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
    const char* name = event.len != 0 ? event.name : "";
    unsigned topics = 0;
    for (const Directory& directory : directories()) {
      if (event.wd != directory.watch) {
        continue;
      }
      const bool waiting = directory.watchedLength != directory.length;
      if (self || (waiting && isAwaited(directory, name))) {
        placeAgain = true;
        topics |= directory.topics;
      } else if (!waiting) {
        topics |= topicsOfFile(directory, name);
      }
    }
    return topics;
  }

  // The end of the name, in the directory watched for `directory`, that is awaited there.
  // Where that name starts: after the watched directory's slash.
  static size_t awaitedStart(const Directory& directory) {
    return directory.watchedLength == 1 ? 1 : directory.watchedLength + 1;
  }
  static size_t awaitedEnd(const Directory& directory) {
    const char* slash = std::strchr(directory.path + awaitedStart(directory), '/');
    return static_cast<size_t>(slash - directory.path);
  }

  static bool isAwaited(const Directory& directory, const char* name) {
    const size_t from = awaitedStart(directory);
    const size_t length = awaitedEnd(directory) - from;
    return std::strlen(name) == length && std::strncmp(name, directory.path + from, length) == 0;
  }

  static void copyPath(const Directory& directory, size_t length,
                       char (&path)[DIRECTORY_PATH_SIZE]) {
    const size_t kept = std::min(length, DIRECTORY_PATH_SIZE - 1);
    std::memcpy(path, directory.path, kept);
    path[kept] = '\0';
  }

  void place() {
    for (Directory& directory : directories()) {
      const int before = directory.watch;
      placeWatch(directory);
      const bool kept = std::any_of(directories().begin(), directories().end(),
                                    [&](const Directory& other) { return other.watch == before; });
      if (before >= 0 && !kept) {
        inotify_rm_watch(inotify_.get(), before);
      }
    }
  }

  // Watches the directory, or the nearest one above it that is there; looks again when the
  // one awaited appeared meanwhile, since no event would tell of that.
  void placeWatch(Directory& directory) const {
    directory.watch = -1;
    char path[DIRECTORY_PATH_SIZE] = {};
    for (int round = 0; round < PLACING_ROUNDS; ++round) {
      directory.watchedLength = directory.length;
      copyPath(directory, directory.watchedLength, path);
      int watch = -1;
      while ((watch = inotify_add_watch(inotify_.get(), path, DIRECTORY_EVENTS)) == -1 &&
             (errno == ENOENT || errno == ENOTDIR) && directory.watchedLength > 1) {
        directory.watchedLength = directoryLength(directory.path, directory.watchedLength);
        copyPath(directory, directory.watchedLength, path);
      }
      directory.watch = watch;
      if (watch == -1) {
        logLine(LOG_LEVEL_ERROR, "inotify_add_watch %s: %s", path, std::strerror(errno));
        return;
      }
      if (directory.watchedLength == directory.length) {
        return;
      }
      char awaited[DIRECTORY_PATH_SIZE] = {};
      copyPath(directory, awaitedEnd(directory), awaited);
      struct stat status {};
      if (stat(awaited, &status) != 0 || !S_ISDIR(status.st_mode)) {
        return;
      }
    }
  }

  Descriptor inotify_;
  std::array<Directory, MOST_DIRECTORIES> directories_{};
  size_t count_ = 0;
};

// ---- The other event sources ----

// Link and IPv4 address changes from the kernel's routing socket, or none.
Descriptor openLinkEvents() {
  Descriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (!socket.isOpen() ||
      bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    logLine(LOG_LEVEL_ERROR, "routing socket: %s", std::strerror(errno));
    return {};
  }
  return socket;
}

constexpr size_t LINK_BUFFER_SIZE = 8192;

// Reads every message that waits: any of them, or messages lost for want of room, may mean a
// changed link. Whether any came; false in `readable` when the socket failed.
bool drainLinkEvents(int socket, bool& readable) {
  char buffer[LINK_BUFFER_SIZE];
  bool came = false;
  for (;;) {
    if (::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT) > 0 || errno == ENOBUFS) {
      came = true;
    } else if (errno != EINTR) {
      readable = errno == EAGAIN;
      if (!readable) {
        logLine(LOG_LEVEL_ERROR, "routing socket read: %s", std::strerror(errno));
      }
      return came;
    }
  }
}

constexpr char OWN_MOUNTS_PATH[] = "/proc/self/mounts";

Descriptor openMountEvents() {
  Descriptor mounts(::open(OWN_MOUNTS_PATH, O_RDONLY | O_CLOEXEC));
  if (!mounts.isOpen()) {
    logLine(LOG_LEVEL_ERROR, "Can't open %s: %s", OWN_MOUNTS_PATH, std::strerror(errno));
  }
  return mounts;
}

// Whether the mount table changed since this descriptor was last asked: the kernel marks it
// once per change, to the first poll that asks, so the descriptor asked here is none that the
// caller's poll reaches through the epoll set.
bool mountsChanged(int mounts) {
  pollfd table = {mounts, POLLPRI, 0};
  int ready = 0;
  while ((ready = ::poll(&table, 1, 0)) == -1 && errno == EINTR) {
  }
  return ready > 0 && (table.revents & POLLPRI) != 0;
}

// Sets the timer to the next moment at which the clock turns plausible or implausible, or, past
// both, as far off as it goes: set or not, it ends early when the clock is set. False when the
// clock cannot be read or the timer not set.
bool armClockTimer(int timer) {
  timeval now{};
  if (gettimeofday(&now, nullptr) != 0) {
    return false;
  }
  constexpr time_t NEVER = std::numeric_limits<time_t>::max();
  itimerspec when{};
  when.it_value.tv_sec = now.tv_sec < PLAUSIBLE_TIME_FROM ? PLAUSIBLE_TIME_FROM
                         : now.tv_sec <= PLAUSIBLE_TIME_UNTIL && PLAUSIBLE_TIME_UNTIL < NEVER
                             ? PLAUSIBLE_TIME_UNTIL + 1
                             : NEVER;
  return timerfd_settime(timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) == 0;
}

Descriptor openClockEvents() {
  Descriptor timer(timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer.isOpen() || !armClockTimer(timer.get())) {
    logLine(LOG_LEVEL_ERROR, "clock timer: %s", std::strerror(errno));
    return {};
  }
  return timer;
}

// Whether the timer ended or was cancelled by a set clock (either way the clock is asked again,
// and the timer set anew); false in `readable` when it failed, or cannot be set again.
bool clockTimerEnded(Descriptor& timer, bool& readable) {
  uint64_t expirations = 0;
  ssize_t got = 0;
  while ((got = ::read(timer.get(), &expirations, sizeof expirations)) == -1 && errno == EINTR) {
  }
  if (got == -1 && errno == EAGAIN) {
    return false;
  }
  readable = (got == static_cast<ssize_t>(sizeof expirations) || errno == ECANCELED) &&
             armClockTimer(timer.get());
  if (!readable) {
    logLine(LOG_LEVEL_ERROR, "clock timer: %s", std::strerror(errno));
  }
  return true;
}

// The sources in the epoll set, by the number each carries there.
enum Slot : uint32_t { FILES_SLOT, LINKS_SLOT, MOUNTS_SLOT, CLOCK_SLOT, SLOTS };

// ---- The monitor ----

// What a caller's KavoplexMonitor is: the header's type stays incomplete, a handle to this.
class Monitor {
 public:
  Monitor(unsigned topics, const char* interfaceName, int intervalMs, Descriptor epoll)
      : topics_(topics),
        intervalNs_(intervalMs * NS_PER_MS),
        owner_(getpid()),
        epoll_(std::move(epoll)) {
    // As GetSSID takes the name: its first IFNAMSIZ - 1 bytes.
    copyInterfaceName(interfaceName_, interfaceName);
  }

  // Opens every source that the topics need, and asks each answer once; a source that cannot be
  // had leaves its topics to the interval.
  void start() {
    files_.add(topics_);
    if (!files_.empty() && files_.start()) {
      watch(files_.descriptor(), EPOLLIN, FILES_SLOT);
    }
    if (topicsOfSources(topics_, LINK_EVENTS) != 0) {
      links_ = openLinkEvents();
      watch(links_.get(), EPOLLIN, LINKS_SLOT);
    }
    // A mount over a watched directory hides its files from the watch: the watches are placed
    // again at every change of the mount table.
    if (topicsOfSources(topics_, MOUNT_EVENTS) != 0 || !files_.empty()) {
      mountsWake_ = openMountEvents();
      mountsAsked_ = mountsWake_.isOpen() ? openMountEvents() : Descriptor();
      mountsChanged(mountsAsked_.get());
      watch(mountsWake_.get(), EPOLLPRI, MOUNTS_SLOT);
    }
    if (topicsOfSources(topics_, CLOCK_EVENTS) != 0) {
      clock_ = openClockEvents();
      watch(clock_.get(), EPOLLIN, CLOCK_SLOT);
    }
    if (topicsOfSources(topics_, SIGNAL_LEVEL | INTERVAL) != 0) {
      probe_ = openProbeSocket();
      signal_ = readSignal(probe_);
    }
    choosePolled();
    nextCheckNs_ = monotonicNs() + intervalNs_;
    for (size_t row = 0; row < TOPIC_COUNT; ++row) {
      if ((topics_ & TOPIC_READS[row].topic) != 0) {
        last_[row] = askTopic(TOPIC_READS[row].topic, interfaceName_, probe_);
      }
    }
  }

  bool ownedByThisProcess() const { return getpid() == owner_; }

  int descriptor() const { return epoll_.get(); }

  // Milliseconds until the next asking at the interval or the end of a group of events, rounded
  // up so that a poll that waits them out finds it due; -1 when none is to come.
  int timeoutMs() const {
    long long due = -1;
    if (pending_ != 0) {
      due = std::min(lastEventNs_ + GROUP_QUIET_NS, firstEventNs_ + GROUP_MOST_NS);
    }
    if (timed()) {
      due = due == -1 ? nextCheckNs_ : std::min(due, nextCheckNs_);
    }
    if (due == -1) {
      return -1;
    }
    const long long left = std::max(due - monotonicNs(), 0LL);
    return static_cast<int>(std::min<long long>((left + NS_PER_MS - 1) / NS_PER_MS, INT_MAX));
  }

  // Takes in the events, asks what is due, and gives the topics whose answers changed. False
  // when a source failed to read.
  bool drain(unsigned& changed) {
    bool readable = takeEvents();
    const long long now = monotonicNs();
    unsigned asked = 0;
    if (timed() && now >= nextCheckNs_) {
      nextCheckNs_ = std::max(nextCheckNs_ + intervalNs_, now);
      asked |= polled_;
      if ((polled_ & KAVOPLEX_TOPIC_NETWORK) == 0 && (topics_ & KAVOPLEX_TOPIC_NETWORK) != 0) {
        const SignalReading reading = readSignal(probe_);
        if (!(reading == signal_)) {
          signal_ = reading;
          asked |= KAVOPLEX_TOPIC_NETWORK;
        }
      }
    }
    if (pending_ != 0 &&
        (now >= lastEventNs_ + GROUP_QUIET_NS || now >= firstEventNs_ + GROUP_MOST_NS)) {
      asked |= pending_;
      pending_ = 0;
    }
    changed = askAgain(asked);
    return readable;
  }

 private:
  void watch(int descriptor, uint32_t events, Slot slot) {
    if (descriptor < 0) {
      return;
    }
    epoll_event event{};
    event.events = events;
    event.data.u32 = slot;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, descriptor, &event) != 0) {
      logLine(LOG_LEVEL_ERROR, "epoll_ctl: %s", std::strerror(errno));
      lose(slot);
    }
  }

  // A source given up: its topics are asked at the interval from now on, and once now.
  void lose(Slot slot) {
    switch (slot) {
      case FILES_SLOT:
        files_.stop();
        break;
      case LINKS_SLOT:
        links_ = {};
        break;
      case MOUNTS_SLOT:
        mountsWake_ = {};
        mountsAsked_ = {};
        break;
      case CLOCK_SLOT:
        clock_ = {};
        break;
      case SLOTS:
        break;
    }
    choosePolled();
    note(polled_);
  }

  // The topics asked whole at every interval: those of which nothing tells, and those whose
  // event source could not be had.
  void choosePolled() {
    polled_ = topicsOfSources(topics_, INTERVAL) | files_.unwatched();
    if (!links_.isOpen()) {
      polled_ |= topicsOfSources(topics_, LINK_EVENTS);
    }
    if (!mountsAsked_.isOpen()) {
      polled_ |= topicsOfSources(topics_, MOUNT_EVENTS) | files_.allTopics();
    }
    if (!clock_.isOpen()) {
      polled_ |= topicsOfSources(topics_, CLOCK_EVENTS);
    }
    if (!probe_.isOpen()) {
      polled_ |= topicsOfSources(topics_, SIGNAL_LEVEL);
    }
  }

  bool timed() const {
    return polled_ != 0 || ((topics_ & KAVOPLEX_TOPIC_NETWORK) != 0 && probe_.isOpen());
  }

  // Topics that an event concerns, to be asked once the group of events is complete.
  void note(unsigned topics) {
    if (topics == 0) {
      return;
    }
    const long long now = monotonicNs();
    if (pending_ == 0) {
      firstEventNs_ = now;
    }
    lastEventNs_ = now;
    pending_ |= topics & topics_;
  }

  // Reads every source that has something: the sources the epoll set names, and the mount table
  // each time. False when one failed.
  bool takeEvents() {
    epoll_event ready[SLOTS] = {};
    int count = 0;
    while ((count = epoll_wait(epoll_.get(), ready, SLOTS, 0)) == -1 && errno == EINTR) {
    }
    bool readable = true;
    unsigned topics = 0;
    for (int i = 0; i < count; ++i) {
      switch (ready[i].data.u32) {
        case FILES_SLOT:
          readable = files_.read(topics) && readable;
          break;
        case LINKS_SLOT:
          if (drainLinkEvents(links_.get(), readable)) {
            topics |= topicsOfSources(topics_, LINK_EVENTS);
          }
          break;
        case CLOCK_SLOT:
          if (clockTimerEnded(clock_, readable)) {
            topics |= topicsOfSources(topics_, CLOCK_EVENTS);
          }
          break;
        default:
          break;
      }
    }
    if (mountsAsked_.isOpen() && mountsChanged(mountsAsked_.get())) {
      topics |= topicsOfSources(topics_, MOUNT_EVENTS) | files_.placeAgainAll();
    }
    choosePolled();
    note(topics);
    if (!readable) {
      note(topics_);
    }
    return readable;
  }

  // Asks the topics again and keeps the answers that changed: the topics whose they are.
  unsigned askAgain(unsigned topics) {
    unsigned changed = 0;
    for (size_t row = 0; row < TOPIC_COUNT; ++row) {
      const unsigned topic = TOPIC_READS[row].topic;
      if ((topics & topic) == 0) {
        continue;
      }
      const Answer answer = askTopic(topic, interfaceName_, probe_);
      if (answer != last_[row]) {
        last_[row] = answer;
        changed |= topic;
      }
    }
    return changed;
  }

  unsigned topics_;
  char interfaceName_[IFNAMSIZ] = {};
  long long intervalNs_;
  pid_t owner_;
  Descriptor epoll_;
  FileWatches files_;
  Descriptor links_;
  // The mount table twice: one descriptor in the epoll set wakes the caller, the other is asked.
  Descriptor mountsWake_;
  Descriptor mountsAsked_;
  Descriptor clock_;
  Descriptor probe_;  // for the signal level's and the network name's requests
  SignalReading signal_;
  std::array<Answer, TOPIC_COUNT> last_{};
  unsigned polled_ = 0;
  unsigned pending_ = 0;  // topics to ask once the group of events is complete
  long long firstEventNs_ = 0;
  long long lastEventNs_ = 0;
  long long nextCheckNs_ = 0;
};

// A monitor's memory comes from malloc, not from the C++ runtime, which the library does not
// link: it is made in place, and its owner destroys and frees it.
struct MonitorDeleter {
  void operator()(Monitor* monitor) const noexcept {
    monitor->~Monitor();
    std::free(monitor);
  }
};
using MonitorOwner = std::unique_ptr<Monitor, MonitorDeleter>;
static_assert(alignof(Monitor) <= alignof(std::max_align_t), "malloc's memory holds a monitor");

Monitor* monitorOf(KavoplexMonitor* handle) { return reinterpret_cast<Monitor*>(handle); }
const Monitor* monitorOf(const KavoplexMonitor* handle) {
  return reinterpret_cast<const Monitor*>(handle);
}

constexpr char DEFAULT_SSID_INTERFACE[] = "wlan0";

// A monitor's calls in a process forked from its maker's read none of the maker's events.
bool usableHere(const Monitor& monitor) {
  if (!monitor.ownedByThisProcess()) {
    logLine(LOG_LEVEL_ERROR, "the monitor was made by another process");
    return false;
  }
  return true;
}

}  // namespace

int kavoplexMonitorNew(unsigned int topics, const char* interfaceName, int intervalMs,
                       KavoplexMonitor** monitor) noexcept {
  if (monitor == nullptr || topics == 0 || (topics & ~KAVOPLEX_TOPICS_ALL) != 0 || intervalMs < 1) {
    logLine(LOG_LEVEL_ERROR, "monitor: bad argument, topics = %#x, intervalMs = %d", topics,
            intervalMs);
    return KAVOPLEX_MONITOR_BAD_ARGUMENT;
  }
  Descriptor epoll(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.isOpen()) {
    logLine(LOG_LEVEL_ERROR, "epoll_create1: %s", std::strerror(errno));
    return KAVOPLEX_MONITOR_NO_RESOURCE;
  }
  void* memory = std::malloc(sizeof(Monitor));
  if (memory == nullptr) {
    logLine(LOG_LEVEL_ERROR, "monitor: out of memory");
    return KAVOPLEX_MONITOR_NO_RESOURCE;
  }
  MonitorOwner made(new (memory) Monitor(
      topics, interfaceName != nullptr ? interfaceName : DEFAULT_SSID_INTERFACE, intervalMs,
      std::move(epoll)));
  made->start();
  *monitor = reinterpret_cast<KavoplexMonitor*>(made.release());
  return KAVOPLEX_MONITOR_OK;
}

int kavoplexMonitorDescriptor(const KavoplexMonitor* monitor, int* descriptor) noexcept {
  if (monitor == nullptr || descriptor == nullptr) {
    logLine(LOG_LEVEL_ERROR, "monitor: null argument");
    return KAVOPLEX_MONITOR_BAD_ARGUMENT;
  }
  if (!usableHere(*monitorOf(monitor))) {
    return KAVOPLEX_MONITOR_FORKED;
  }
  *descriptor = monitorOf(monitor)->descriptor();
  return KAVOPLEX_MONITOR_OK;
}

int kavoplexMonitorTimeout(const KavoplexMonitor* monitor, int* timeoutMs) noexcept {
  if (monitor == nullptr || timeoutMs == nullptr) {
    logLine(LOG_LEVEL_ERROR, "monitor: null argument");
    return KAVOPLEX_MONITOR_BAD_ARGUMENT;
  }
  if (!usableHere(*monitorOf(monitor))) {
    return KAVOPLEX_MONITOR_FORKED;
  }
  *timeoutMs = monitorOf(monitor)->timeoutMs();
  return KAVOPLEX_MONITOR_OK;
}

int kavoplexMonitorDrain(KavoplexMonitor* monitor, unsigned int* changed) noexcept {
  if (monitor == nullptr || changed == nullptr) {
    logLine(LOG_LEVEL_ERROR, "monitor: null argument");
    return KAVOPLEX_MONITOR_BAD_ARGUMENT;
  }
  if (!usableHere(*monitorOf(monitor))) {
    return KAVOPLEX_MONITOR_FORKED;
  }
  unsigned topics = 0;
  const bool readable = monitorOf(monitor)->drain(topics);
  *changed = topics;
  return readable ? KAVOPLEX_MONITOR_OK : KAVOPLEX_MONITOR_READ_FAILED;
}

void kavoplexMonitorFree(KavoplexMonitor* monitor) noexcept {
  MonitorOwner freed(monitorOf(monitor));
}
