// SPDX-License-Identifier: MIT
#include "harness.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "../fakes/fakes.h"

namespace harness {

// ---- Files and commands inside the sandbox ----

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string hexOf(const std::string& bytes) {
  std::string text;
  char digits[3];
  for (const unsigned char byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

LiveWriterFile::LiveWriterFile(const std::string& path, const std::string& bytes) {
  writeFile(path, bytes);
  descriptor_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(0, flock(descriptor_, LOCK_EX | LOCK_NB)) << path;
}

LiveWriterFile::~LiveWriterFile() { close(descriptor_); }

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void removePath(const std::string& path) { run("rm -rf '" + path + "'"); }

std::set<std::string> entriesOf(const std::string& directory) {
  std::set<std::string> names;
  struct stat top {};
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) {
    return names;
  }
  if (stat(directory.c_str(), &top) == 0) {
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      struct stat info {};
      if (name != "." && name != ".." && lstat((directory + "/" + name).c_str(), &info) == 0 &&
          info.st_dev == top.st_dev) {
        names.insert(name);
      }
    }
  }
  closedir(listing);
  return names;
}

std::set<std::string> namesBeside(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string base = target.substr(slash + 1);
  std::set<std::string> names;
  for (const std::string& name : entriesOf(target.substr(0, slash))) {
    if (name.rfind(base, 0) == 0) {
      names.insert(name);
    }
  }
  return names;
}

std::string libraryPathOf(const void* symbol) {
  Dl_info info{};
  return dladdr(symbol, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "";
}

pid_t startChild(const std::function<int()>& work) {
  std::fflush(stdout);
  std::fflush(stderr);
  // A bare clone, not fork: glibc's fork can crash in the child under user-mode emulation.
  const long pid = syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid == 0) {
    _exit(work());
  }
  return static_cast<pid_t>(pid);
}

int waitFor(pid_t pid) {
  if (pid < 0) {
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int inNewProcess(const std::function<int()>& work) { return waitFor(startChild(work)); }

int run(const std::string& command) {
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  return inNewProcess([&] {
    execv(argv[0], const_cast<char**>(argv));
    return 127;
  });
}

void mustRun(const std::string& command) {
  ASSERT_EQ(0, run(command)) << "command failed: " << command;
}

// ---- What a call leaves behind ----

std::set<int> openDescriptors() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const int highest = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 4096));
  std::set<int> open;
  for (int fd = 0; fd < highest; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) {
      open.insert(fd);
    }
  }
  return open;
}

StderrCapture::StderrCapture()
    : savedStderr_(dup(STDERR_FILENO)), captureFd_(memfd_create("stderr", MFD_CLOEXEC)) {
  std::fflush(stderr);
  dup2(captureFd_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  dup2(savedStderr_, STDERR_FILENO);
  close(savedStderr_);
  close(captureFd_);
}

std::string StderrCapture::text() {
  std::fflush(stderr);
  std::string captured;
  char chunk[4096];
  for (off_t offset = 0;;) {
    const ssize_t got = pread(captureFd_, chunk, sizeof chunk, offset);
    if (got <= 0) {
      break;
    }
    captured.append(chunk, static_cast<size_t>(got));
    offset += got;
  }
  return captured;
}

// ---- Diagnostic lines ----

namespace {

constexpr char SOURCE_PATH[] = "src/kavoplex.cpp";
constexpr char LINE_END[] = "\n\x1b[0m";

std::string formatted(const char* format, va_list arguments) {
  va_list copy;
  va_copy(copy, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, arguments);
  text.resize(static_cast<size_t>(length));
  return text;
}

const std::vector<std::string>& sourceLines() {
  // Read once, before any test can hide the source tree behind a mount.
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> read;
    std::ifstream in(std::string(KAVOPLEX_SOURCE_DIR) + "/" + SOURCE_PATH);
    for (std::string line; std::getline(in, line);) {
      read.push_back(line);
    }
    return read;
  }();
  return lines;
}

bool startsLoggingStatement(int sourceLine) {
  const auto& lines = sourceLines();
  if (sourceLine < 1 || sourceLine > static_cast<int>(lines.size())) {
    return false;
  }
  const std::string& text = lines[static_cast<size_t>(sourceLine - 1)];
  return text.find("logLine(") != std::string::npos && text.find("#define") == std::string::npos;
}

// The source line that an entry names, or 0 when its prefix is not the library's.
int namedSourceLine(const std::string& entry) {
  const std::string marker = std::string("[") + SOURCE_PATH + ":";
  const size_t at = entry.find(marker);
  if (at == std::string::npos) {
    return 0;
  }
  return std::atoi(entry.c_str() + at + marker.size());
}

std::vector<std::string> logEntries(const std::string& log) {
  std::vector<std::string> entries;
  size_t start = 0;
  for (size_t end; (end = log.find(LINE_END, start)) != std::string::npos;
       start = end + sizeof LINE_END - 1) {
    entries.push_back(log.substr(start, end + sizeof LINE_END - 1 - start));
  }
  if (start < log.size()) {
    entries.push_back(log.substr(start));
  }
  return entries;
}

// The exact bytes of a line that the library writes from line `sourceLine` of its source.
std::string lineBytes(const Line& line, int sourceLine) {
  const int colour = line.letter == 'E' ? 31 : line.letter == 'I' ? 33 : 37;
  return "\x1b[40;" + std::to_string(colour) + "m[SYS][" + line.letter + "][" + SOURCE_PATH + ":" +
         std::to_string(sourceLine) + "] " + line.message + LINE_END;
}

std::string shown(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\n') {
      out += "\\n\n";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

#define HARNESS_LINE_MAKER(name, letterValue)             \
  Line name(const char* format, ...) {                    \
    va_list arguments;                                    \
    va_start(arguments, format);                          \
    Line line{letterValue, formatted(format, arguments)}; \
    va_end(arguments);                                    \
    return line;                                          \
  }
HARNESS_LINE_MAKER(E, 'E')
HARNESS_LINE_MAKER(I, 'I')
HARNESS_LINE_MAKER(D, 'D')
#undef HARNESS_LINE_MAKER

int sourceLineOf(const std::string& formatText) {
  const auto& lines = sourceLines();
  int found = -1;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    if (lines[static_cast<size_t>(i)].find(formatText) == std::string::npos) {
      continue;
    }
    // The statement may begin a few lines above the line holding its format.
    for (int start = i + 1; start >= std::max(1, i - 2); --start) {
      if (startsLoggingStatement(start)) {
        if (found != -1 && found != start) {
          return -1;
        }
        found = start;
        break;
      }
    }
  }
  return found;
}

::testing::AssertionResult logIs(const std::string& log, std::initializer_list<Line> lines) {
  return logIs(log, std::vector<Line>(lines));
}

::testing::AssertionResult logIs(const std::string& log, const std::vector<Line>& lines) {
  const std::vector<std::string> entries = logEntries(log);
  std::string expected;
  size_t index = 0;
  for (const Line& line : lines) {
    const int sourceLine = index < entries.size() ? namedSourceLine(entries[index]) : 0;
    if (index < entries.size() && !startsLoggingStatement(sourceLine)) {
      return ::testing::AssertionFailure()
             << "line " << index + 1 << " does not name a logging statement of " << SOURCE_PATH
             << ":\n"
             << shown(entries[index]);
    }
    expected += lineBytes(line, sourceLine);
    ++index;
  }
  if (log == expected) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "standard error was:\n"
                                       << shown(log) << "\nexpected:\n"
                                       << shown(expected);
}

// ---- Time limits ----

namespace {

// How much longer than natively the tests of this build take at most: user-mode emulation runs
// every instruction through a translator, and a sanitizer checks every access.
#if defined(__SANITIZE_THREAD__)
constexpr double BUILD_SLOWNESS = 4;
#elif defined(__SANITIZE_ADDRESS__)
constexpr double BUILD_SLOWNESS = 3;
#else
constexpr double BUILD_SLOWNESS = 1;
#endif
constexpr double EMULATOR_SLOWNESS = 4;
constexpr char TIME_FACTOR_VARIABLE[] = "KAVOPLEX_TEST_TIME_FACTOR";

// The running test's deadline: a timer whose signal ends the whole executable when it passes,
// since the test's own thread may be blocked for good, and only ending the executable (and with
// it the sandbox and every process in it) frees it. A timer, not a thread that watches: the
// tests start children by a bare clone, which under ThreadSanitizer hang on the locks that its
// runtime's own thread (started with the first other thread) holds. Its signal does not restart
// the call it interrupts, so that a runtime that delays signals to its next call still gets one.
class TimeLimits : public ::testing::EmptyTestEventListener {
 public:
  TimeLimits() {
    struct sigaction ending = {};
    ending.sa_handler = timedOut;
    sigemptyset(&ending.sa_mask);
    sigaction(SIGNAL, &ending, nullptr);
    sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGNAL;
    armed_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
    // A test may have sent standard error elsewhere (to read the library's lines) when it
    // times out: the message goes where the executable's own went.
    const int output = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    messageOutput = output >= 0 ? output : STDERR_FILENO;
  }
  ~TimeLimits() override {
    if (armed_) {
      timer_delete(timer_);
    }
    signal(SIGNAL, SIG_DFL);
    if (messageOutput != STDERR_FILENO) {
      close(messageOutput);
      messageOutput = STDERR_FILENO;
    }
  }
  TimeLimits(const TimeLimits&) = delete;
  TimeLimits& operator=(const TimeLimits&) = delete;

  void OnTestStart(const ::testing::TestInfo& test) override {
    clock_gettime(CLOCK_MONOTONIC, &started_);
    std::snprintf(name_, sizeof name_, "%s.%s", test.test_suite_name(), test.name());
    allowSeconds(DEFAULT_TEST_SECONDS);
  }

  void OnTestEnd(const ::testing::TestInfo& /*test*/) override { arm({0, 0}); }

  void allowSeconds(int seconds) {
    arm({0, 0});  // the message is not read while it is written
    const int limit = scaledSeconds(seconds);
    const int length =
        std::snprintf(message, sizeof message,
                      "[  TIMEOUT ] %s: no end after %d s, its time limit\n", name_, limit);
    messageLength = std::min(static_cast<size_t>(std::max(length, 0)), sizeof message - 1);
    timespec deadline = started_;
    deadline.tv_sec += limit;
    arm(deadline);
  }

 private:
  static constexpr int SIGNAL = SIGXCPU;      // "time limit exceeded", which nothing else sends
  static constexpr int EXIT_TIMED_OUT = 124;  // as timeout(1) ends
  static constexpr size_t MESSAGE_SIZE = 512;

  // Only what a signal handler may call.
  static void timedOut(int /*signal*/) {
    (void)!write(messageOutput, message, messageLength);
    _exit(EXIT_TIMED_OUT);
  }

  // The timer set to go off at `when` on the monotonic clock (never, at zero).
  void arm(const timespec& when) {
    itimerspec value = {};
    value.it_value = when;
    if (armed_) {
      timer_settime(timer_, TIMER_ABSTIME, &value, nullptr);
    }
  }

  static char message[MESSAGE_SIZE];
  static size_t messageLength;
  static int messageOutput;
  char name_[MESSAGE_SIZE / 2] = {};
  timespec started_ = {};
  timer_t timer_ = {};
  bool armed_ = false;
};

char TimeLimits::message[MESSAGE_SIZE] = {};
size_t TimeLimits::messageLength = 0;
int TimeLimits::messageOutput = STDERR_FILENO;

TimeLimits* timeLimits = nullptr;

}  // namespace

double timeFactor() {
  static const double factor = [] {
    double slowness = BUILD_SLOWNESS;
    if (!std::string(KAVOPLEX_TEST_EMULATOR).empty()) {
      slowness *= EMULATOR_SLOWNESS;
    }
    const char* given = std::getenv(TIME_FACTOR_VARIABLE);
    const double times = given != nullptr ? std::strtod(given, nullptr) : 0;
    return times > 0 ? slowness * times : slowness;
  }();
  return factor;
}

int scaledSeconds(int seconds) {
  return std::max(1, static_cast<int>(seconds * timeFactor() + 0.5));
}

void allowTestSeconds(int seconds) {
  if (timeLimits != nullptr) {
    timeLimits->allowSeconds(seconds);
  }
}

// ---- Fixture ----

namespace {

// Mounts that tests put under the library's directories, innermost last.
std::vector<std::string> mountsBelow(const std::vector<std::string>& roots) {
  std::vector<std::string> found;
  std::ifstream table("/proc/self/mounts");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string device;
    std::string mountPoint;
    fields >> device >> mountPoint;
    for (const std::string& root : roots) {
      if (mountPoint == root || mountPoint.rfind(root + "/", 0) == 0) {
        found.push_back(mountPoint);
      }
    }
  }
  return found;
}

// A project or build tree under /tmp is bind-mounted into the sandbox's /tmp: emptying /tmp must
// neither remove such a mount nor descend into another file system.
void emptyTmp() {
  std::string onTmpfs;
  for (const std::string& name : entriesOf("/tmp")) {
    onTmpfs += " '/tmp/" + name + "'";
  }
  if (!onTmpfs.empty()) {
    run("rm -rf --one-file-system" + onTmpfs + " 2>/dev/null");
  }
}

}  // namespace

void SandboxTest::SetUp() {
  fakes::resetAll();
  std::vector<std::string> leftMounts = mountsBelow({"/tmp/mnt", "/data", "/3rd_rw"});
  std::reverse(leftMounts.begin(), leftMounts.end());
  for (const std::string& mountPoint : leftMounts) {
    umount2(mountPoint.c_str(), MNT_DETACH);
  }
  emptyTmp();
  mustRun("rm -rf /data /3rd_rw && mkdir -p /data /3rd_rw/opera4x");
}

}  // namespace harness

// ---- Entering the sandbox ----

namespace {

constexpr char SANDBOX_MARKER[] = "/.kavoplex-sandbox";
constexpr char ENTERED_VARIABLE[] = "KAVOPLEX_SANDBOX_ENTERED";

std::vector<std::string> emulatorWords() {
  std::vector<std::string> words;
  std::istringstream list(KAVOPLEX_TEST_EMULATOR);
  for (std::string word; std::getline(list, word, ' ');) {
    if (!word.empty()) {
      words.push_back(word);
    }
  }
  return words;
}

std::string ownExecutable() {
  char path[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// Runs this test executable again inside a new sandbox, unless it already is in one.
void enterSandbox(int argc, char** argv) {
  if (access(SANDBOX_MARKER, F_OK) == 0) {
    return;
  }
  if (std::getenv(ENTERED_VARIABLE) != nullptr) {
    std::fprintf(stderr, "tests: the sandbox did not come up; refusing to run on the host\n");
    std::exit(1);
  }
  setenv(ENTERED_VARIABLE, "1", 1);
  std::vector<std::string> words = {
      "/bin/bash", KAVOPLEX_SANDBOX_SCRIPT, "--keep", KAVOPLEX_SOURCE_DIR,
      "--keep",    KAVOPLEX_BINARY_DIR,     "--"};
  for (const std::string& word : emulatorWords()) {
    words.push_back(word);
  }
  words.push_back(ownExecutable());
  for (int i = 1; i < argc; ++i) {
    words.emplace_back(argv[i]);
  }
  std::vector<char*> execArguments;
  for (std::string& word : words) {
    execArguments.push_back(word.data());
  }
  execArguments.push_back(nullptr);
  execv(execArguments[0], execArguments.data());
  std::fprintf(stderr, "tests: cannot start the sandbox: %s\n", std::strerror(errno));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  enterSandbox(argc, argv);
  harness::sourceLines();  // read before any test can hide the source tree behind a mount
  ::testing::InitGoogleMock(&argc, argv);
  // Owned here, not by GoogleTest, so that its watcher is joined before the executable ends.
  harness::TimeLimits limits;
  ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
  listeners.Append(&limits);
  harness::timeLimits = &limits;
  const int result = RUN_ALL_TESTS();
  harness::timeLimits = nullptr;
  listeners.Release(&limits);
  return result;
}
