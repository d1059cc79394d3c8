// SPDX-License-Identifier: MIT
// What the tests of the device serial share: response documents and the fixture that checks
// that every response document the library reads is freed again.
#pragma once

#include <string>

#include "harness.h"
#include "serial_platform.h"

namespace serial {

inline std::string response(const std::string& children) {
  return "<response>" + children + "</response>";
}
inline std::string devSerial(const std::string& text) {
  return "<devSerial>" + text + "</devSerial>";
}

inline std::string marked(size_t size) { return std::string(size, harness::MARK); }

// Every response document the library reads is freed again by the end of each test.
class SerialTest : public harness::SandboxTest {
 protected:
  void SetUp() override {
    harness::SandboxTest::SetUp();
    documentsAtStart_ = fakes::xmlDocuments.live;
  }
  void TearDown() override {
    EXPECT_EQ(documentsAtStart_, fakes::xmlDocuments.live) << "a response document was never freed";
  }

 private:
  int documentsAtStart_ = 0;
};

}  // namespace serial
