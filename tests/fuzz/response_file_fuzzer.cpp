// SPDX-License-Identifier: MIT
// libFuzzer target: the response file, any bytes at /data/device_serial.xml, read by the parser
// and by the cached-serial getter.
#include <cstring>

#include "../../src/kavoplex.cpp"
#include "../support/paths.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::requireSandbox();
  fuzz::writeWhole(paths::RESPONSE, data, size);
  constexpr int CAPACITY = 41;
  constexpr size_t GUARD = 8;
  char serial[CAPACITY + GUARD];
  std::memset(serial, 'G', sizeof serial);
  if (parse_DevSerial_File(serial, CAPACITY) == 0) {
    fuzz::require(strnlen(serial, CAPACITY) < CAPACITY, "a serial without its NUL in the buffer");
  }
  fuzz::require(std::memcmp(serial + CAPACITY, "GGGGGGGG", GUARD) == 0,
                "the parser wrote past the capacity");
  const int status = voplex_getDeviceSerial(serial, CAPACITY);
  fuzz::require(status == 0 || status == 3, "the cached serial's status is 0 or 3 for a file");
  return 0;
}
