/* SPDX-License-Identifier: MIT */
/* Stand-in hardware library: texts from the environment (see hw.h). */
#include "hw.h"

#include <stdlib.h>
#include <string.h>

#include "standin_text.h"

/* Both getters hand their own variable name to one helper, which looks the text up and copies it,
   cut if need be, into the caller's buffer. */
static int answerFromEnvironment(const char* variable, char* buffer, int size) {
  char storage[STANDIN_TEXT_SIZE];
  const char* text = standinText(variable, storage);
  if (text == NULL || buffer == NULL || size <= 0) {
    return HW_ERR_UNAVAILABLE;
  }
  size_t length = strlen(text);
  /* size is at least 1 here, so size - 1 cannot wrap; with size 4, "ABCDEF" becomes "ABC" plus the
     terminator. */
  if (length > (size_t)size - 1) {
    length = (size_t)size - 1;
  }
  memcpy(buffer, text, length);
  buffer[length] = '\0';
  return 0;
}

int HW_GetFeatureCode(char* pcFeatureCode, int iLen) {
  return answerFromEnvironment("HW_FEATURE_CODE", pcFeatureCode, iLen);
}

int HW_GetCDNInfo(char* pcCDN, int iLen) {
  return answerFromEnvironment("HW_CDN_INFO", pcCDN, iLen);
}
