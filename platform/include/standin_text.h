/* SPDX-License-Identifier: MIT */
/* What a stand-in answers with: the text of an environment variable or, when VARIABLE_FILE names
 * a file, that file's content, read afresh on every call. A simulated set changes the file
 * while its programs run, so each call sees the answer the set holds at that moment. Private to
 * the stand-ins: the vendor's libraries have no such thing. */
#ifndef STANDIN_TEXT_H
#define STANDIN_TEXT_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Room for a file's answer; a longer file is cut. */
#define STANDIN_TEXT_SIZE 256

/* The answer named by `variable`, or NULL when there is none (the variable unset, or its file
 * unreadable). A file's content goes into `storage` (NUL-terminated; a first NUL ends it). */
static const char* standinText(const char* variable, char storage[STANDIN_TEXT_SIZE]) {
  char fileVariable[64];
  if (snprintf(fileVariable, sizeof fileVariable, "%s_FILE", variable) >=
      (int)sizeof fileVariable) {
    return NULL;
  }
  const char* path = getenv(fileVariable);
  if (path == NULL) {
    return getenv(variable);
  }
  FILE* stream = fopen(path, "re");
  if (stream == NULL) {
    return NULL;
  }
  const size_t length = fread(storage, 1, STANDIN_TEXT_SIZE - 1, stream);
  const int failed = ferror(stream);
  fclose(stream);
  if (failed) {
    return NULL;
  }
  storage[length] = '\0';
  return storage;
}

#endif
