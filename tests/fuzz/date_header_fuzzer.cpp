// SPDX-License-Identifier: MIT
// libFuzzer target: one header line as libcurl hands it to the time synchronisation's callback.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "../../src/kavoplex.cpp"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libcurl's line is not NUL-terminated: the copy is exactly as long as the input.
  std::vector<char> line(data, data + size);
  HeaderTime answer;
  fuzz::require(onTimeHeader(line.data(), 1, size, &answer) == size, "the callback takes it all");
  if (answer.iHeaderTimeValid != 0) {
    fuzz::require(size <= DATE_LINE_LIMIT && strncasecmp(line.data(), "Date:", 5) == 0,
                  "only a Date: line (the name in any case) of at most 50 bytes gives a time");
    static const char ZONE[] = "GMT";
    fuzz::require(std::search(line.begin(), line.end(), ZONE, ZONE + 3) != line.end(),
                  "only a date in GMT gives a time");
    fuzz::require(answer.stHeaderTime.tv_usec == 0 && answer.stHeaderTime.tv_sec != -1,
                  "whole seconds");
    fuzz::require(answer.stHeaderTime.tv_sec >= SYNC_TIME_FLOOR &&
                      answer.stHeaderTime.tv_sec <= PLAUSIBLE_TIME_UNTIL,
                  "a time from the floor to the window's end");
    tm fields{};
    const time_t seconds = answer.stHeaderTime.tv_sec;
    fuzz::require(gmtime_r(&seconds, &fields) != nullptr, "a time that is a calendar time");
  }
  return 0;
}
