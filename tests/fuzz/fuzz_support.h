// SPDX-License-Identifier: MIT
// What the fuzz targets share. Each target compiles the library's source into itself, so that
// the coverage instrumentation reaches the library and file-private parsers can be called.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

// The targets write the library's fixed paths: never outside the sandbox of scripts/sandbox.
inline void requireSandbox() {
  if (access("/.kavoplex-sandbox", F_OK) != 0) {
    std::fprintf(stderr, "fuzz: run inside scripts/sandbox (scripts/fuzz does)\n");
    std::abort();
  }
}

// Puts exactly these bytes at `path`.
inline void writeWhole(const char* path, const uint8_t* data, size_t size) {
  const int descriptor = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (descriptor < 0) {
    std::abort();
  }
  for (size_t written = 0; written < size;) {
    const ssize_t now = write(descriptor, data + written, size - written);
    if (now <= 0) {
      std::abort();
    }
    written += static_cast<size_t>(now);
  }
  close(descriptor);
}

// Aborts, so that libFuzzer keeps the input, when a property of an answer does not hold.
inline void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace fuzz
