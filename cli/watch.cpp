// SPDX-License-Identifier: MIT
// `kavoplex watch`: waits in poll on the library's change monitor, and asks again the questions
// whose topics it reports changed.

#include "watch.h"

#include <fcntl.h>
#include <kavoplex.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "shared.h"

namespace tool {

const char* const WATCH_PARAMETERS = " [--interval MS] [--count N] [QUESTION...]";

// ---- The plan ----

namespace {

// A whole number from 1 to `most`, or a usage error naming `what`.
long long positiveNumber(const std::string& text, const char* what, long long most) {
  const auto number = wholeNumber(text, 1, most);
  if (!number) {
    throw UsageError{std::string(what) + " must be a whole number from 1 to " +
                     std::to_string(most) + ", not '" + text + "'"};
  }
  return *number;
}

// The questions named on the command line, each followed by its arguments (a word that names no
// question), or the default ones.
std::vector<Watched> watchedQuestions(const Arguments& words) {
  std::vector<Watched> watched;
  for (const std::string& word : words) {
    const Question* question = findQuestion(word);
    if (question == nullptr && !watched.empty() &&
        watched.back().arguments.size() < watched.back().question->mostArguments) {
      watched.back().arguments.push_back(word);
      continue;
    }
    if (question == nullptr) {
      throw UsageError{"unknown question '" + word + "'"};
    }
    if (question->has(CHANGES_SET)) {
      throw UsageError{"'" + word + "' changes the set's state and cannot be watched"};
    }
    for (const Watched& earlier : watched) {
      if (earlier.question == question) {
        throw UsageError{"'" + word + "' is named twice"};
      }
    }
    watched.emplace_back(question);
  }
  for (const Watched& each : watched) {
    if (each.arguments.size() < each.question->fewestArguments) {
      throw UsageError{std::string(each.question->name) + " needs its argument" +
                       each.question->parameters};
    }
  }
  if (watched.empty()) {
    for (const Question& question : questionRows()) {
      if (question.has(WATCHED)) {
        watched.emplace_back(&question);
      }
    }
  }
  return watched;
}

}  // namespace

WatchPlan watchPlan(const std::vector<std::string>& interval, const std::vector<std::string>& count,
                    const Arguments& words) {
  if (interval.size() > 1 || count.size() > 1) {
    throw UsageError{"an option is given twice"};
  }
  WatchPlan plan;
  if (!interval.empty()) {
    plan.intervalMs = static_cast<int>(positiveNumber(interval.front(), "MS", INT_MAX));
  }
  if (!count.empty()) {
    plan.lines = positiveNumber(count.front(), "N", LLONG_MAX);
  }
  plan.questions = watchedQuestions(words);
  return plan;
}

// ---- The samples ----

namespace {

// Every topic: what the first sample asks.
constexpr unsigned EVERY_TOPIC = ~0U;

// Whether an answer differs from the one before: its status, or what the question's row judges.
bool changed(const Question& question, const Answer& before, const Answer& now) {
  return before.status != now.status || !question.same(before, now);
}

// Asks the watched questions that read the topics that changed and prints a line of those whose
// answers changed (all of them the first time). Whether a line was printed.
bool printChanges(std::vector<Watched>& questions, unsigned changedTopics, Output& output) {
  for (Watched& watched : questions) {
    if ((watched.question->topics & changedTopics) == 0) {
      continue;
    }
    Answer answer = watched.question->ask(watched.arguments);
    if (watched.answered && !changed(*watched.question, watched.last, answer)) {
      continue;
    }
    output.changedAnswer(watched.question->name, answer);
    watched.last = std::move(answer);
    watched.answered = true;
  }
  return output.endChanges();
}

// ---- Stop signals and the wait ----

// Set by SIGINT and SIGTERM, which end a watch.
volatile sig_atomic_t stopRequested = 0;
// Set while a line is being written: a reader that stopped reading holds the write, which only
// ending the tool can end.
volatile sig_atomic_t writing = 0;
// The pipe that a stop signal writes to, which the wait polls with the monitor's descriptor: a
// signal that comes between the check of stopRequested and the wait still ends it. It stays open
// for the rest of the tool's run, while the handler may still write to it.
Descriptor stopReadEnd;
Descriptor stopWriteEnd;

void requestStop(int /*signal*/) {
  stopRequested = 1;
  if (writing != 0) {
    _exit(EXIT_ANSWERED);  // the line that could not be written is given up
  }
  const int savedErrno = errno;
  (void)!write(stopWriteEnd.get(), "", 1);
  errno = savedErrno;
}

// The stop pipe, and the stop signals' handler let through whatever mask the tool inherited (a
// service manager or a shell may block them). False when no pipe could be made.
bool catchStopSignals() {
  std::array<int, 2> ends = {-1, -1};
  if (pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    return false;
  }
  stopReadEnd = Descriptor(ends[0]);
  stopWriteEnd = Descriptor(ends[1]);
  struct sigaction stop = {};
  stop.sa_handler = requestStop;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  // A reader gone from a pipe shows as a failed write, not as a fatal signal.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &stopSignals, nullptr);
  return true;
}

struct MonitorDeleter {
  void operator()(KavoplexMonitor* monitor) const noexcept { kavoplexMonitorFree(monitor); }
};
using Monitor = std::unique_ptr<KavoplexMonitor, MonitorDeleter>;

// Every topic that the questions read.
unsigned topicsOf(const std::vector<Watched>& questions) {
  unsigned topics = 0;
  for (const Watched& watched : questions) {
    topics |= watched.question->topics;
  }
  return topics;
}

// The library's monitor of every topic that the questions read; the wireless network name of
// the interface that `ssid` names.
Monitor monitorOf(const std::vector<Watched>& questions, int intervalMs, int& status) {
  const char* interfaceName = nullptr;
  for (const Watched& watched : questions) {
    if ((watched.question->topics & KAVOPLEX_TOPIC_SSID) != 0 && !watched.arguments.empty()) {
      interfaceName = watched.arguments.front().c_str();
    }
  }
  KavoplexMonitor* monitor = nullptr;
  status = kavoplexMonitorNew(topicsOf(questions), interfaceName, intervalMs, &monitor);
  return Monitor(monitor);
}

enum class Wake { CHANGES, STOP, OUTPUT_CLOSED };

// Waits until the monitor reports a change of the topics `watched`, or a stop signal came, and
// puts the topics that changed into `changed`. A reader that goes away from standard output ends
// the wait too, so a watch that has nothing to print still notices.
Wake waitForChanges(KavoplexMonitor* monitor, unsigned watched, unsigned& changed) {
  int descriptor = -1;
  kavoplexMonitorDescriptor(monitor, &descriptor);
  while (stopRequested == 0) {
    int timeoutMs = -1;
    kavoplexMonitorTimeout(monitor, &timeoutMs);
    std::array<pollfd, 3> polled = {
        {{STDOUT_FILENO, 0, 0}, {descriptor, POLLIN, 0}, {stopReadEnd.get(), POLLIN, 0}}};
    if (poll(polled.data(), polled.size(), timeoutMs) < 0 || stopRequested != 0) {
      continue;
    }
    if ((polled[0].revents & (POLLERR | POLLHUP)) != 0) {
      return Wake::OUTPUT_CLOSED;
    }
    changed = 0;
    kavoplexMonitorDrain(monitor, &changed);
    if ((changed & watched) != 0) {
      return Wake::CHANGES;
    }
  }
  return Wake::STOP;
}

// Writes what stdout holds: a stop signal that comes meanwhile, as while a reader holds the
// write, ends the tool at once, and one that came before ends it here. False when the output
// failed.
bool flushLine() {
  writing = 1;
  if (stopRequested != 0) {
    _exit(EXIT_ANSWERED);
  }
  const bool written = std::fflush(stdout) == 0;
  writing = 0;
  return written;
}

}  // namespace

int watch(WatchPlan plan, Output& output) {
  if (!catchStopSignals()) {
    std::fprintf(stderr, "kavoplex watch: cannot watch: %s\n", std::strerror(errno));
    return EXIT_FAILED;
  }
  // The monitor is made before the first answers, so that no change after them goes untold.
  int status = 0;
  const Monitor monitor = monitorOf(plan.questions, plan.intervalMs, status);
  if (!monitor) {
    std::fprintf(stderr, "kavoplex watch: cannot watch, status %d\n", status);
    return EXIT_FAILED;
  }
  const unsigned watched = topicsOf(plan.questions);
  unsigned changed = EVERY_TOPIC;
  long long printed = 0;
  while (true) {
    if (printChanges(plan.questions, changed, output)) {
      if (!flushLine()) {
        return EXIT_FAILED;  // the error is told once the tool ends
      }
      if (++printed == plan.lines) {
        return EXIT_ANSWERED;
      }
    }
    switch (waitForChanges(monitor.get(), watched, changed)) {
      case Wake::CHANGES:
        break;
      case Wake::STOP:
        return EXIT_ANSWERED;
      case Wake::OUTPUT_CLOSED:
        std::fprintf(stderr, "kavoplex: cannot write standard output: %s\n", std::strerror(EPIPE));
        return EXIT_FAILED;
    }
  }
}

}  // namespace tool
