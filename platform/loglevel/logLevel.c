/* SPDX-License-Identifier: MIT */
/* Stand-in logging library: level and permissions from the environment (see logLevel.h). */
#include "logLevel.h"

#include <stdlib.h>
#include <string.h>

unsigned int getLogLevel(void) {
  const char* level = getenv("LOGLEVEL_LEVEL");
  return level == NULL ? 0U : (unsigned int)strtoul(level, NULL, 10);
}

int checkModulePermitionByID(int moduleId) {
  const char* denied = getenv("LOGLEVEL_DENIED");
  while (denied != NULL && *denied != '\0') {
    char* end = NULL;
    const long id = strtol(denied, &end, 10);
    if (end == denied) {
      break;
    }
    if (id == moduleId) {
      return 0;
    }
    denied = *end == ',' ? end + 1 : end;
  }
  return 1;
}
