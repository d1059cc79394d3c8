// SPDX-License-Identifier: MIT
// The tool's one reader of numbers and one writer of times.

#include "shared.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tool {

std::optional<long long> wholeNumber(const std::string& text, long long least, long long most) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < least || value > most) {
    return std::nullopt;
  }
  return value;
}

namespace {

// Room for any year that the C library's broken-down time holds, and the milliseconds.
constexpr size_t TIME_TEXT_SIZE = 64;

}  // namespace

std::string utcTime(time_t seconds, UtcForm form, long milliseconds) {
  tm fields = {};
  char text[TIME_TEXT_SIZE] = {};
  size_t length = 0;
  if (gmtime_r(&seconds, &fields) != nullptr) {
    length = form == UtcForm::TEXT
                 ? std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &fields)
                 : std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
  }
  if (length == 0) {
    return std::to_string(static_cast<long long>(seconds)) + " s since 1970";
  }
  if (form == UtcForm::ISO_MILLISECONDS) {
    std::snprintf(text + length, sizeof text - length, ".%03ldZ", milliseconds);
  } else if (form == UtcForm::ISO) {
    std::snprintf(text + length, sizeof text - length, "Z");
  }
  return text;
}

}  // namespace tool
