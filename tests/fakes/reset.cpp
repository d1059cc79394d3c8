// SPDX-License-Identifier: MIT
#include "fakes.h"

namespace fakes {
namespace {

// Collects reset functions in a list built on first use, so static initialisers in any file can
// register.
std::vector<void (*)()>& resets() {
  static std::vector<void (*)()> registered;
  return registered;
}

}  // namespace

bool onReset(void (*reset)()) {
  resets().push_back(reset);
  return true;
}

void resetAll() {
  for (void (*reset)() : resets()) {
    reset();
  }
}

}  // namespace fakes
