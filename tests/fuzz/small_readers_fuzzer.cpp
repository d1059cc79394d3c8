// SPDX-License-Identifier: MIT
// libFuzzer target: the small readers, each given the same bytes at its fixed path. Every
// buffer is followed by guard bytes that no reader may touch.
#include <cstring>

#include "../../src/kavoplex.cpp"
#include "../support/paths.h"
#include "fuzz_support.h"

namespace {

// One input goes to six fixed paths, and the readers are then run on buffers that readInto makes.
// After a call it checks the eight guard bytes behind the buffer and, where asked, that a status
// of 0 left a NUL inside it. A failed check aborts, so that libFuzzer keeps the input.
constexpr size_t GUARD = 8;

template <size_t Size>
struct Guarded {
  char bytes[Size + GUARD];
  Guarded() { std::memset(bytes, 'G', sizeof bytes); }
  bool guardIntact() const { return std::memcmp(bytes + Size, "GGGGGGGG", GUARD) == 0; }
  // strnlen stops at Size, so a text without a NUL gives exactly Size and the guard bytes are not
  // searched.
  bool terminated() const { return strnlen(bytes, Size) < Size; }
};

template <size_t Size, class Read>
void readInto(Read&& read, const char* what, bool textOnSuccess) {
  Guarded<Size> buffer;
  const int status = read(buffer.bytes, static_cast<int>(Size));
  fuzz::require(buffer.guardIntact(), what);
  if (status == 0 && textOnSuccess) {
    fuzz::require(buffer.terminated(), what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::requireSandbox();
  for (const char* path : {paths::COUNTRY, paths::LANGUAGE, paths::MAC_ADDRESS, paths::MODEL_NAME,
                           paths::DEVICE_ID, paths::SEED_TIME}) {
    fuzz::writeWhole(path, data, size);
  }
  readInto<4>(getCountryID, "country", true);
  readInto<4>(getLanguage, "language", true);
  readInto<18>(HW_GetFullHWMac, "MAC", true);
  readInto<37>(GetDeviceGuid, "device GUID", true);
  readInto<37>([](char* guid, int length) { return GetDeviceGuidwithUrl("u", 1, guid, length); },
               "URL-scoped GUID", true);
  // A status of 0 is not taken to promise a NUL here, so just the guard is checked.
  readInto<16>([](char* buffer,
                  int capacity) { return readStrFromFile(paths::MODEL_NAME, buffer, capacity); },
               "raw reader", false);
  return 0;
}
