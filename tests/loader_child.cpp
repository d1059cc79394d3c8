// SPDX-License-Identifier: MIT
// A process of its own for the loader test: one that links the library and nothing else, so
// that libcurl, libxml2 and libcrypto come only from the library's first use of them, from
// wherever the process's library path leads. Prints each call's status (and text) on standard
// output; the library's lines go to standard error.
//   loader_child sync | parse | device-id | url-guid   one call
//   loader_child threads N      N threads released at once, each parsing the response file
//                               and forming a URL GUID: the process's first use of both
//   loader_child network [N]    N rounds (1 if not given) of the network status, NetworkOk and
//                               GetSSID for wlan0, each round printed, then which of libnl's
//                               libraries the process has loaded
#include <kavoplex.h>
#include <link.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int SERIAL_SIZE = 41;
constexpr int GUID_SIZE = 37;
constexpr char URL[] = "http://portal.test/";

struct Answer {
  int serialStatus = -100;
  char serial[SERIAL_SIZE] = {};
  int guidStatus = -100;
  char guid[GUID_SIZE] = {};
};

pthread_barrier_t start;

void* firstUse(void* answer) {
  auto* into = static_cast<Answer*>(answer);
  pthread_barrier_wait(&start);
  into->serialStatus = parse_DevSerial_File(into->serial, SERIAL_SIZE);
  into->guidStatus = GetDeviceGuidwithUrl(URL, sizeof URL - 1, into->guid, GUID_SIZE);
  return nullptr;
}

int threads(int count) {
  std::vector<pthread_t> ids(static_cast<size_t>(count));
  std::vector<Answer> answers(static_cast<size_t>(count));
  pthread_barrier_init(&start, nullptr, static_cast<unsigned>(count));
  for (size_t i = 0; i < ids.size(); ++i) {
    if (pthread_create(&ids[i], nullptr, firstUse, &answers[i]) != 0) {
      return 1;
    }
  }
  for (pthread_t id : ids) {
    pthread_join(id, nullptr);
  }
  for (const Answer& answer : answers) {
    std::printf("%d %s %d %s\n", answer.serialStatus, answer.serial, answer.guidStatus,
                answer.guid);
  }
  return 0;
}

// The file names of the loaded objects whose names hold "libnl", space-separated.
int addLibnl(dl_phdr_info* object, size_t /*size*/, void* names) {
  if (std::strstr(object->dlpi_name, "libnl") != nullptr) {
    const char* base = std::strrchr(object->dlpi_name, '/');
    *static_cast<std::string*>(names) += std::string(" ") + (base != nullptr ? base + 1 : "");
  }
  return 0;
}

int network(int rounds) {
  for (int round = 0; round < rounds; ++round) {
    char status[4] = {};
    const int statusResult = getNetStatus(status, sizeof status);
    const int online = NetworkOk();
    char ssid[KAVOPLEX_SSID_SIZE] = {};
    const int ssidResult = GetSSID("wlan0", ssid, sizeof ssid);
    std::printf("%d %s %d %d %s\n", statusResult, status, online, ssidResult, ssid);
  }
  std::string libnl;
  dl_iterate_phdr(addLibnl, &libnl);
  std::printf("loaded:%s\n", libnl.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  char text[SERIAL_SIZE] = {};
  if (std::strcmp(mode, "sync") == 0) {
    std::printf("%d\n", SyncTime(1));
  } else if (std::strcmp(mode, "parse") == 0) {
    std::printf("%d %s\n", parse_DevSerial_File(text, SERIAL_SIZE), text);
  } else if (std::strcmp(mode, "device-id") == 0) {
    std::printf("%d\n", GenerateDeviceId());
  } else if (std::strcmp(mode, "url-guid") == 0) {
    std::printf("%d %s\n", GetDeviceGuidwithUrl(URL, sizeof URL - 1, text, GUID_SIZE), text);
  } else if (std::strcmp(mode, "app-id") == 0) {
    std::printf("%d %s\n", kavoplexAppId("com.example.news", text, GUID_SIZE), text);
  } else if (std::strcmp(mode, "network") == 0) {
    return network(argc > 2 ? std::atoi(argv[2]) : 1);
  } else if (std::strcmp(mode, "threads") == 0 && argc > 2) {
    return threads(static_cast<int>(std::strtol(argv[2], nullptr, 10)));
  } else {
    std::fprintf(stderr, "loader_child: unknown mode %s\n", mode);
    return 2;
  }
  return 0;
}
