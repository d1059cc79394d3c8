// SPDX-License-Identifier: MIT
// Fakes for the device serial: the hardware library (libhw), the device-service SDK (libqnsdk),
// usleep, and libxml2's root lookup and document reads. Each call is recorded with its arguments,
// and all of them in one sequence, so tests can assert what was called, with what, and in which
// order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

// The name of every faked call, in the order the calls were made.
extern std::vector<std::string> serialCalls;

// One answer of a hardware text call: what it returns, and the text it writes (text and NUL,
// cut to the size passed) whether or not it reports success; nothing written when unset. With
// `fillsBuffer` the text, repeated as often as needed, fills every byte of the buffer instead,
// and no NUL follows it, as a platform library may leave it.
struct HardwareText {
  int status = 0;
  std::optional<std::string> text;
  std::vector<int> sizes;           // the size passed by every call
  std::vector<bool> arrivedZeroed;  // whether the buffer was all zero when each call came in
  bool fillsBuffer = false;
};

// libhw: HW_GetFeatureCode and HW_GetCDNInfo.
struct Hardware {
  HardwareText featureCode{0, std::string("FC"), {}, {}};
  HardwareText cdn{0, std::string("xy"), {}, {}};
};
extern Hardware hardware;

// libqnsdk: QN_GLOBAL_INIT, QN_GET_DEV_SERIAL, QN_GLOBAL_DEINIT.
struct DeviceService {
  int initStatus = 0;
  int fetchStatus = 0;
  // What QN_GET_DEV_SERIAL writes into the stream, whatever it returns.
  std::string answer = "<response><resultCode>0</resultCode><devSerial>SN42</devSerial></response>";

  std::string initDomain;  // the text QN_GLOBAL_INIT was given
  const void* initDomainAddress = nullptr;
  std::string fetchDomain;  // the text QN_GET_DEV_SERIAL was given
  const void* fetchDomainAddress = nullptr;
  std::string featureCode;         // the request's feature-code text
  std::string resetFlag;           // the request's reset-flag text
  bool reservedWordsZero = false;  // whether the request's first, fourth and fifth words were 0
  std::string streamPath;          // the file behind the stream QN_GET_DEV_SERIAL wrote
  int streamDescriptor = -1;
  // At each QN_GLOBAL_DEINIT: whether the stream given to QN_GET_DEV_SERIAL was still open.
  std::vector<bool> streamOpenAtDeinit;
};
extern DeviceService deviceService;

// usleep: every requested pause, recorded; slept for real only when `real` is set, so other
// suites that need the pause keep it. `onSleep` runs for each call, given its index from 0.
struct Sleeps {
  bool real = true;
  std::vector<unsigned> microseconds;
  std::function<void(int)> onSleep;
};
extern Sleeps sleeps;

// libxml2's xmlDocGetRootElement: answers as libxml2 does unless `noRoot` is set, for a
// document without a root element, which libxml2's parser never hands out.
struct XmlRoot {
  bool noRoot = false;
};
extern XmlRoot xmlRoot;

// libxml2's xmlParseChunk and xmlFreeDoc, passed through and counted: the documents read and not
// yet freed, over the whole run (no reset clears it); and xmlNewParserCtxt and xmlFreeParserCtxt,
// passed through and counted: the parser contexts made and freed.
struct XmlDocuments {
  int live = 0;
  int contexts = 0;
  int contextsFreed = 0;
};
extern XmlDocuments xmlDocuments;

}  // namespace fakes
