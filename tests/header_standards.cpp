// SPDX-License-Identifier: MIT
// The public header as a C++ caller of any standard includes it (built once per standard).
#include <kavoplex.h>
#include <kavoplex.h>  // a second inclusion adds nothing

#if defined(KAVOPLEX_API) || defined(KAVOPLEX_NOEXCEPT)
#error "the header leaves its helper macros defined"
#endif

#if !defined(KAVOPLEX_VERSION_MAJOR) || KAVOPLEX_VERSION_MAJOR < 1
#error "the header gives no version"
#endif

#if __cplusplus >= 201103L
static_assert(noexcept(getCountryID(nullptr, 0)), "the functions are declared not to throw");
#endif

int kavoplexHeaderStandardProbe();

int kavoplexHeaderStandardProbe() {
  char code[KAVOPLEX_COUNTRY_SIZE];
  CompositeDeviceId record;
  return getCountryID(code, static_cast<int>(sizeof code)) + QN_DEVICE_GET_DEVICEID(&record);
}
