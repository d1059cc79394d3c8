// SPDX-License-Identifier: MIT
// Test harness: every test executable runs inside the throwaway sandbox of scripts/sandbox
// (entered automatically by main), so the library is exercised at its real fixed paths, on real
// kernel interfaces, with nothing reaching the host.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace harness {

// ---- Files and commands inside the sandbox ----

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
// Bytes as lower-case hexadecimal text, so that any byte of a secret or a seed fits in a line.
std::string hexOf(const std::string& bytes);
bool exists(const std::string& path);
void removePath(const std::string& path);  // a file, or a directory tree
// The names in a directory that live on its own file system: a project or build tree that the
// sandbox mounts into /tmp is not among them. Empty when the directory cannot be read.
std::set<std::string> entriesOf(const std::string& directory);
// The names in `target`'s directory that begin with `target`'s own name: the file and whatever
// lies beside it.
std::set<std::string> namesBeside(const std::string& target);
// The path of the shared object that defines `symbol`, as the dynamic linker loaded it.
std::string libraryPathOf(const void* symbol);

// Starts `work` in a child process (a bare clone, which also works under user-mode emulation)
// and returns its pid (-1 if none could be started); the child _exits with work's result, so a
// failed expectation inside it is not the test's: the child answers through its result.
pid_t startChild(const std::function<int()>& work);
// The exit status of the child, or -1 when it did not exit by itself.
int waitFor(pid_t pid);
// `work` in a new process, as the library meets it at a process's first call: its result, or -1.
int inNewProcess(const std::function<int()>& work);

// Runs `/bin/sh -c command` and returns its exit status (-1 if it could not run). Children are
// started with a bare clone, which also works under user-mode emulation.
int run(const std::string& command);
// As run, and fails the test when the command exits non-zero.
void mustRun(const std::string& command);

// A file that another writer is still writing, with the bytes given so far: it holds the file
// locked, as the library's writers hold their temporary files, until it goes.
class LiveWriterFile {
 public:
  LiveWriterFile(const std::string& path, const std::string& bytes);
  ~LiveWriterFile();
  LiveWriterFile(const LiveWriterFile&) = delete;
  LiveWriterFile& operator=(const LiveWriterFile&) = delete;

 private:
  int descriptor_;
};

// ---- What a call leaves behind ----

// The descriptors open in this process.
std::set<int> openDescriptors();

// What the library wrote to standard error during one call.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text();

 private:
  int savedStderr_;
  int captureFd_;
};

template <class Result>
struct Observed {
  Result result;
  std::string log;
};

// Calls `call` with standard error captured, and fails the test if the call left a descriptor
// open or closed one that it did not open.
template <class Call>
auto observe(Call&& call) -> Observed<decltype(call())> {
  const std::set<int> before = openDescriptors();
  std::string log;
  auto result = [&] {
    StderrCapture capture;
    auto value = call();
    log = capture.text();
    return value;
  }();
  EXPECT_EQ(before, openDescriptors()) << "the call changed the set of open descriptors";
  return {std::move(result), std::move(log)};
}

// The byte that fills a caller's buffer before a call, so that every byte the call wrote shows.
constexpr char MARK = '\x5a';

// What a call that writes a caller's buffer left: its status, the buffer's bytes and its log.
struct BufferCall {
  int status;
  std::string buffer;
  std::string log;
};

// Observes `call(buffer)` on a buffer of `bytes` bytes full of MARK, or on a null pointer when
// `null` is set (the buffer is then still shown, untouched).
template <class Call>
BufferCall callWithBuffer(size_t bytes, Call&& call, bool null = false) {
  std::string buffer(bytes, MARK);
  auto observed = observe([&] { return call(null ? nullptr : buffer.data()); });
  return {observed.result, std::move(buffer), std::move(observed.log)};
}

// ---- Diagnostic lines ----

// One expected diagnostic line: its level letter and the message after the prefix.
struct Line {
  char letter;
  std::string message;
};
Line E(const char* format, ...) __attribute__((format(printf, 1, 2)));
Line I(const char* format, ...) __attribute__((format(printf, 1, 2)));
Line D(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The source line of the one logging statement whose format contains `formatText`.
int sourceLineOf(const std::string& formatText);

// Passes when `log` is exactly these lines, in this order, byte for byte; each line must name
// src/kavoplex.cpp and the line of a logging statement there.
::testing::AssertionResult logIs(const std::string& log, std::initializer_list<Line> lines);
// As above, for lines that a table of cases holds.
::testing::AssertionResult logIs(const std::string& log, const std::vector<Line>& lines);

// ---- Time limits ----

// How many times longer than a native build's this build's tests may take: as ARM code under the
// emulator, with a sanitizer, and times KAVOPLEX_TEST_TIME_FACTOR where that is set (valgrind).
double timeFactor();
// `seconds` of a native build, stretched by timeFactor(), in whole seconds (at least one).
int scaledSeconds(int seconds);

// Every test has a time limit of its own (DEFAULT_TEST_SECONDS, stretched by timeFactor()), well
// under the one of the whole executable: a test that blocks (a lock that waits, a signal lost,
// a tool that never ends) ends the executable within it, naming the test, instead of stalling
// it for many minutes. A test that rightly takes longer says so at its start.
constexpr int DEFAULT_TEST_SECONDS = 45;
void allowTestSeconds(int seconds);

// ---- Fixture ----

// Resets every fake to its defaults and removes what earlier tests left at the library's fixed
// paths.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace harness
