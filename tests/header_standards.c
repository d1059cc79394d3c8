/* The public header as a C caller of any standard includes it (built once per standard). */
#include <kavoplex.h>
#include <kavoplex.h> /* a second inclusion adds nothing */

#if defined(KAVOPLEX_API) || defined(KAVOPLEX_NOEXCEPT)
#error "the header leaves its helper macros defined"
#endif

#if !defined(KAVOPLEX_VERSION_MAJOR) || !defined(KAVOPLEX_VERSION_MINOR) || \
    !defined(KAVOPLEX_VERSION_PATCH) || KAVOPLEX_VERSION_MAJOR < 1
#error "the header gives no version"
#endif

int kavoplex_header_standard_probe(void);

int kavoplex_header_standard_probe(void) {
  char code[4];
  CompositeDeviceId record;
  return getCountryID(code, (int)sizeof code) + QN_DEVICE_GET_DEVICEID(&record) +
         KAVOPLEX_VERSION_MINOR + KAVOPLEX_VERSION_PATCH;
}
