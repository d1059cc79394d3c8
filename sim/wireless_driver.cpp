// SPDX-License-Identifier: MIT
// The fake wireless driver as a preloadable library, for the simulated set's processes: one
// card, described by the environment, answers the wireless requests; every other request goes to
// the kernel unchanged.
//   KAVOPLEX_FAKE_WIRELESS          the card's interface name (no card when unset)
//   KAVOPLEX_FAKE_WIRELESS_LEVEL    signal level in dBm      (default -60); "none": the driver
//                                   reports no level in dBm
//   KAVOPLEX_FAKE_WIRELESS_NOISE    noise level in dBm       (default -95)
//   KAVOPLEX_FAKE_WIRELESS_QUALITY  link quality             (default 60)
//   KAVOPLEX_FAKE_WIRELESS_ESSID    network name             (default empty)
#include "wireless_driver.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

int numberFromEnvironment(const char* variable, int fallback) {
  const char* text = std::getenv(variable);
  return text != nullptr && *text != '\0' ? static_cast<int>(std::strtol(text, nullptr, 10))
                                          : fallback;
}

std::vector<fakes::WirelessCard> cardsFromEnvironment() {
  const char* name = std::getenv("KAVOPLEX_FAKE_WIRELESS");
  if (name == nullptr || *name == '\0') {
    return {};
  }
  fakes::WirelessCard card;
  card.name = name;
  const char* level = std::getenv("KAVOPLEX_FAKE_WIRELESS_LEVEL");
  if (level != nullptr && std::strcmp(level, "none") == 0) {
    card.updated = IW_QUAL_QUAL_UPDATED | IW_QUAL_LEVEL_INVALID | IW_QUAL_NOISE_UPDATED;
  } else {
    card.level = static_cast<int8_t>(numberFromEnvironment("KAVOPLEX_FAKE_WIRELESS_LEVEL", -60));
  }
  card.noise = static_cast<int8_t>(numberFromEnvironment("KAVOPLEX_FAKE_WIRELESS_NOISE", -95));
  card.quality = static_cast<uint8_t>(numberFromEnvironment("KAVOPLEX_FAKE_WIRELESS_QUALITY", 60));
  const char* essid = std::getenv("KAVOPLEX_FAKE_WIRELESS_ESSID");
  card.essid = essid != nullptr ? essid : "";
  return {card};
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request,
                                                            ...) noexcept {
  using Ioctl = int (*)(int, unsigned long, ...);
  static const auto next = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
  static const std::vector<fakes::WirelessCard> cards = cardsFromEnvironment();
  va_list arguments;
  va_start(arguments, request);
  void* record = va_arg(arguments, void*);
  va_end(arguments);
  const uint32_t value = fakes::requestValue(request);
  if (fakes::isWirelessRequest(value) && record != nullptr) {
    return fakes::answerWirelessRequest(cards, value, record);
  }
  return next(fd, request, record);
}
