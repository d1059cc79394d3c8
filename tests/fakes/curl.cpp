// SPDX-License-Identifier: MIT
// libcurl's curl_easy_init, with one failure that cannot be brought about here otherwise: no
// handle. Every other call, and this one while fakes::curl.initFails is clear, is libcurl's own.
#include <curl/curl.h>

#include "fakes.h"

namespace fakes {

Curl curl;

namespace {
[[maybe_unused]] const bool registered = onReset([] { curl = Curl{}; });
}

}  // namespace fakes

extern "C" CURL* curl_easy_init() {
  if (fakes::curl.initFails) {
    return nullptr;
  }
  using Real = CURL* (*)();
  static const Real real = fakes::nextDefinition<Real>("curl_easy_init");
  return real();
}
