// SPDX-License-Identifier: MIT
// What every part of the kavoplex tool shares: its exit statuses and usage errors, the owner of
// its descriptors, and its one reader of numbers and one writer of times.
#pragma once

#include <unistd.h>

#include <ctime>
#include <optional>
#include <string>
#include <utility>

namespace tool {

// Exit statuses.
constexpr int EXIT_ANSWERED = 0;
constexpr int EXIT_FAILED = 1;  // a question failed, or the output could not be written
constexpr int EXIT_USAGE = 2;

// A command line that the tool refuses; it exits with EXIT_USAGE.
struct UsageError {
  std::string message;
};

// A file descriptor, closed when its owner goes. It moves: whatever opens one returns its owner,
// so ownership passes by value and every path closes the descriptor exactly once.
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
  Descriptor(Descriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  // The one held before is closed.
  Descriptor& operator=(Descriptor&& other) noexcept {
    Descriptor before(std::move(*this));
    descriptor_ = std::exchange(other.descriptor_, -1);
    return *this;
  }

  bool isOpen() const noexcept { return descriptor_ >= 0; }
  int get() const noexcept { return descriptor_; }

 private:
  int descriptor_ = -1;
};

// The whole number that all of text spells in decimal (a sign allowed), when it lies from `least`
// to `most`.
std::optional<long long> wholeNumber(const std::string& text, long long least, long long most);

// How a time is written: as JSON members give it, ISO 8601 ("2026-12-24T03:00:00Z", with
// milliseconds "2026-12-24T03:00:00.250Z"), or as text lines show it ("2026-12-24 03:00:00 UTC").
enum class UtcForm { ISO, ISO_MILLISECONDS, TEXT };

// A time in UTC in `form`, its milliseconds only in ISO_MILLISECONDS; a time that the C library
// cannot break down as its seconds ("-99999999999999 s since 1970").
std::string utcTime(time_t seconds, UtcForm form, long milliseconds = 0);

}  // namespace tool
