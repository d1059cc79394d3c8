// SPDX-License-Identifier: MIT
// The hardware library, the device-service SDK, usleep and libxml2's root lookup, document reads
// and parser contexts, answered from the structs of serial_platform.h.
#include "serial_platform.h"

#include <fcntl.h>
#include <hw.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <qnsdk.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "fakes.h"

namespace fakes {

// Stands in for the hardware, device-service and sleep calls, and wraps a few libxml2 functions.
// Tests set answers in these shared structs; the fakes read them and write back what they were
// passed. The hardware, device-service and sleep fakes also append their names to one list, which
// shows their relative order. The libxml2 wrappers stay out of that list and forward to the next
// definition, with counting or a forced null root added.
std::vector<std::string> serialCalls;
Hardware hardware;
DeviceService deviceService;
Sleeps sleeps;
XmlRoot xmlRoot;
XmlDocuments xmlDocuments;

namespace {

[[maybe_unused]] const bool registered = onReset([] {
  serialCalls.clear();
  hardware = Hardware{};
  deviceService = DeviceService{};
  sleeps = Sleeps{};
  xmlRoot = XmlRoot{};
});

// Shared by both hardware text calls. Each call adds one entry to both sizes and arrivedZeroed, so
// equal indexes describe the same call, even when the buffer is unusable.
int answerText(HardwareText& fake, char* buffer, int size) {
  fake.sizes.push_back(size);
  if (buffer == nullptr || size <= 0) {
    fake.arrivedZeroed.push_back(false);
    return fake.status;
  }
  fake.arrivedZeroed.push_back(
      std::all_of(buffer, buffer + size, [](char byte) { return byte == '\0'; }));
  // Cycles through the text by index: "ab" in 5 bytes gives "ababa". The check for empty text
  // avoids a modulo by zero; empty text takes the branch below and writes just a NUL.
  if (fake.text && fake.fillsBuffer && !fake.text->empty()) {
    for (int i = 0; i < size; ++i) {
      buffer[i] = (*fake.text)[static_cast<size_t>(i) % fake.text->size()];
    }
  } else if (fake.text) {
    // Keeps one byte for the NUL: "hello" with size 4 becomes "hel" plus NUL. The early return
    // guarantees size is at least 1, so the subtraction cannot wrap.
    const size_t length = std::min(fake.text->size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, fake.text->data(), length);
    buffer[length] = '\0';
  }
  return fake.status;
}

}  // namespace

}  // namespace fakes

extern "C" int HW_GetFeatureCode(char* pcFeatureCode, int iLen) {
  fakes::serialCalls.emplace_back("HW_GetFeatureCode");
  return fakes::answerText(fakes::hardware.featureCode, pcFeatureCode, iLen);
}

extern "C" int HW_GetCDNInfo(char* pcCDN, int iLen) {
  fakes::serialCalls.emplace_back("HW_GetCDNInfo");
  return fakes::answerText(fakes::hardware.cdn, pcCDN, iLen);
}

extern "C" int QN_GLOBAL_INIT(const char* pcDomain) {
  fakes::serialCalls.emplace_back("QN_GLOBAL_INIT");
  // A std::string cannot be built from null, so null is stored as empty text; the address kept
  // beside it tells the two apart.
  fakes::deviceService.initDomain = pcDomain != nullptr ? pcDomain : "";
  fakes::deviceService.initDomainAddress = pcDomain;
  return fakes::deviceService.initStatus;
}

extern "C" int QN_GET_DEV_SERIAL(const DevSerialReqData* pstReqData, const char* pcDomain,
                                 DevSerialRetData* pstRetData) {
  fakes::serialCalls.emplace_back("QN_GET_DEV_SERIAL");
  fakes::DeviceService& service = fakes::deviceService;
  service.fetchDomain = pcDomain != nullptr ? pcDomain : "";
  service.fetchDomainAddress = pcDomain;
  if (pstReqData != nullptr) {
    service.featureCode = pstReqData->pcFeatureCode != nullptr ? pstReqData->pcFeatureCode : "";
    service.resetFlag = pstReqData->pcResetFlag != nullptr ? pstReqData->pcResetFlag : "";
    service.reservedWordsZero =
        pstReqData->uReserved0 == 0 && pstReqData->uReserved3 == 0 && pstReqData->uReserved4 == 0;
  }
  if (pstRetData != nullptr && pstRetData->pXmlFile != nullptr) {
    // Descriptor and path are noted while the stream is still open, because the deinit fake later
    // checks this same descriptor.
    service.streamDescriptor = fileno(pstRetData->pXmlFile);
    service.streamPath = fakes::pathOfDescriptor(service.streamDescriptor);
    std::fputs(service.answer.c_str(), pstRetData->pXmlFile);
  }
  return service.fetchStatus;
}

extern "C" int QN_GLOBAL_DEINIT(void) {
  fakes::serialCalls.emplace_back("QN_GLOBAL_DEINIT");
  const int fd = fakes::deviceService.streamDescriptor;
  // fcntl with F_GETFD fails on a closed descriptor. Before any fetch with a stream the descriptor
  // is -1, which records false.
  fakes::deviceService.streamOpenAtDeinit.push_back(fd >= 0 && fcntl(fd, F_GETFD) != -1);
  return 0;
}

extern "C" int usleep(useconds_t usec) {
  fakes::serialCalls.emplace_back("usleep");
  // Taken before the push, so the first call gets index 0.
  const int index = static_cast<int>(fakes::sleeps.microseconds.size());
  fakes::sleeps.microseconds.push_back(usec);
  if (fakes::sleeps.onSleep) {
    fakes::sleeps.onSleep(index);
  }
  if (!fakes::sleeps.real) {
    return 0;
  }
  // Splits into whole seconds and nanoseconds: 1500000 becomes 1 s and 500000000 ns.
  timespec pause{static_cast<time_t>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000};
  // An interrupted nanosleep stores the time left in pause, so the next round sleeps just the
  // remainder.
  while (nanosleep(&pause, &pause) != 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return 0;
}

extern "C" xmlNodePtr xmlDocGetRootElement(const xmlDoc* doc) {
  using RootLookup = xmlNodePtr (*)(const xmlDoc*);
  static const auto real = fakes::nextDefinition<RootLookup>("xmlDocGetRootElement");
  if (fakes::xmlRoot.noRoot || real == nullptr) {
    return nullptr;
  }
  return real(doc);
}

extern "C" xmlParserCtxtPtr xmlNewParserCtxt() {
  using New = xmlParserCtxtPtr (*)();
  static const auto real = fakes::nextDefinition<New>("xmlNewParserCtxt");
  ++fakes::xmlDocuments.contexts;
  return real();
}

extern "C" void xmlFreeParserCtxt(xmlParserCtxtPtr context) {
  using Free = void (*)(xmlParserCtxtPtr);
  static const auto real = fakes::nextDefinition<Free>("xmlFreeParserCtxt");
  // Null is forwarded but not counted, which keeps contextsFreed comparable with contexts.
  if (context != nullptr) {
    ++fakes::xmlDocuments.contextsFreed;
  }
  real(context);
}

// The library's parser hands out the document that a parse fed its last chunk leaves behind.
extern "C" int xmlParseChunk(xmlParserCtxtPtr context, const char* chunk, int size, int terminate) {
  using Parse = int (*)(xmlParserCtxtPtr, const char*, int, int);
  static const auto real = fakes::nextDefinition<Parse>("xmlParseChunk");
  const int result = real(context, chunk, size, terminate);
  // Checked after the real parse, whatever its result, since a failed parse can also leave a
  // document to be freed.
  if (terminate != 0 && context->myDoc != nullptr) {
    ++fakes::xmlDocuments.live;
  }
  return result;
}

extern "C" void xmlFreeDoc(xmlDocPtr cur) {
  using Free = void (*)(xmlDocPtr);
  static const auto real = fakes::nextDefinition<Free>("xmlFreeDoc");
  if (cur != nullptr) {
    --fakes::xmlDocuments.live;
  }
  real(cur);
}
