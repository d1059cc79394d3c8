// SPDX-License-Identifier: MIT
// `kavoplex watch`: the questions asked again whenever the library's change monitor tells of a
// change, and a line printed whenever an answer changed.
#pragma once

#include <string>
#include <vector>

#include "output.h"
#include "questions.h"

namespace tool {

// The usage line's parameters of watch, with its options.
extern const char* const WATCH_PARAMETERS;

// A question to watch, its arguments and what it last answered.
struct Watched {
  explicit Watched(const Question* asked) : question(asked) {}

  const Question* question;
  Arguments arguments;
  Answer last;
  bool answered = false;  // asked at least once
};

constexpr int DEFAULT_WATCH_INTERVAL_MS = 1000;

struct WatchPlan {
  int intervalMs = DEFAULT_WATCH_INTERVAL_MS;
  long long lines = 0;  // lines to print before ending; 0 for no end
  std::vector<Watched> questions;
};

// The plan of the options as given (at most one value each) and the words after `watch`: the
// questions named, each followed by its arguments, or the default ones. A UsageError when they
// make none.
WatchPlan watchPlan(const std::vector<std::string>& interval, const std::vector<std::string>& count,
                    const Arguments& words);

// Asks the questions at the start, and then those whose topics the monitor reports changed, and
// prints each change, until a signal, the last line or a closed output. The exit status.
int watch(WatchPlan plan, Output& output);

}  // namespace tool
