// SPDX-License-Identifier: MIT
// The logging library, answered from fakes::logGate.
#include <logLevel.h>

#include <cerrno>

#include "fakes.h"

namespace fakes {

// Two logging-library queries are answered from one shared struct, which counts level queries and
// lists the module IDs asked about. A test sets the answers beforehand and reads the record
// afterwards.
LogGate logGate;

namespace {
[[maybe_unused]] const bool registered = onReset([] { logGate = LogGate{}; });
}

}  // namespace fakes

extern "C" unsigned int getLogLevel(void) {
  ++fakes::logGate.levelCalls;
  // Runs before the level is read, so a level set by the hook is the one returned.
  if (fakes::logGate.whenAsked) {
    fakes::logGate.whenAsked();
  }
  if (fakes::logGate.errnoLeftBehind != 0) {
    errno = fakes::logGate.errnoLeftBehind;
  }
  return fakes::logGate.level;
}

extern "C" int checkModulePermitionByID(int moduleId) {
  fakes::logGate.permissionCalls.push_back(moduleId);
  if (fakes::logGate.errnoLeftBehind != 0) {
    errno = fakes::logGate.errnoLeftBehind;
  }
  return fakes::logGate.permission;
}
