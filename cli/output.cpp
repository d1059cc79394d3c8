// SPDX-License-Identifier: MIT
// What the tool prints: answers as text lines, with what could disturb a terminal escaped, or as
// JSON Lines that are always valid JSON.

#include "output.h"

#include <kavoplex.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "shared.h"

namespace tool {

// ---- Text and JSON strings ----

namespace {

// The length of the well-formed UTF-8 sequence that starts at text[at], or 0 when the byte there
// starts none (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, or a
// sequence cut short).
size_t utf8SequenceLength(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return 1;
  }
  size_t length = 0;
  unsigned char low = 0x80;   // the bounds of the second byte, which rule out overlong forms,
  unsigned char high = 0xbf;  // surrogates and code points beyond U+10FFFF
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    low = lead == 0xe0 ? 0xa0 : 0x80;
    high = lead == 0xed ? 0x9f : 0xbf;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;
  } else {
    return 0;
  }
  if (text.size() - at < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) {
      return 0;
    }
  }
  return length;
}

// Walks text, handing each byte that is a control character, not part of a well-formed
// character, or one of `alsoEscaped` to `escape`, and keeping the other characters as they are.
template <class Escape>
std::string escaped(const std::string& text, const char* alsoEscaped, Escape escape) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const size_t length = utf8SequenceLength(text, at);
    if (length == 0 || byte < 0x20 || byte == 0x7f ||
        (byte != 0 && std::strchr(alsoEscaped, byte) != nullptr)) {
      out += escape(byte);
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

// A byte as `prefix` and two lower-case hexadecimal digits.
std::string byteEscape(const char* prefix, unsigned char byte) {
  static const char DIGITS[] = "0123456789abcdef";
  return std::string(prefix) + DIGITS[byte >> 4] + DIGITS[byte & 0xf];
}

// Answers come from files and drivers: a text line shows control bytes and bytes that are not
// UTF-8 as \xNN instead of sending them to the terminal.
std::string printable(const std::string& text) {
  return escaped(text, "", [](unsigned char byte) {
    return byte == '\n' ? std::string("\\n") : byteEscape("\\x", byte);
  });
}

// A JSON string that is always valid: control characters and bytes that are not UTF-8 become
// \u00NN, the latter standing for the byte's own value.
std::string jsonString(const std::string& text) {
  return "\"" +
         escaped(text, "\"\\",
                 [](unsigned char byte) {
                   return byte == '"' || byte == '\\' ? std::string("\\") + static_cast<char>(byte)
                                                      : byteEscape("\\u00", byte);
                 }) +
         "\"";
}

}  // namespace

JsonMembers& JsonMembers::object(const char* name, const JsonMembers& inner) {
  const std::string json = inner.members();
  return add(name, Kind::OBJECT, "{" + json.substr(json.empty() ? 0 : 1) + "}", 0);
}

std::string JsonMembers::members() const {
  std::string json;
  for (const Member& member : members_) {
    json += ",";
    json += jsonString(member.name) + ":" + member.json();
  }
  return json;
}

std::string JsonMembers::Member::json() const {
  switch (kind) {
    case Kind::TEXT:
      return jsonString(text);
    case Kind::NUMBER:
      return std::to_string(number);
    case Kind::BOOLEAN:
      return number != 0 ? "true" : "false";
    case Kind::OBJECT:
      return text;
    case Kind::NULL_VALUE:
      break;
  }
  return "null";
}

bool JsonMembers::Member::operator==(const Member& other) const {
  return kind == other.kind && number == other.number && text == other.text &&
         std::strcmp(name, other.name) == 0;
}

// ---- The forms of the output ----

namespace {

// An answer as JSON: whether it succeeded, its status and its members.
std::string jsonAnswer(const Answer& answer) {
  return std::string("{\"ok\":") + (answer.status == 0 ? "true" : "false") +
         ",\"status\":" + std::to_string(answer.status) + answer.json.members() + "}";
}

// A named answer as a member of a JSON object.
std::string jsonMember(const char* name, const Answer& answer) {
  return jsonString(name) + ":" + jsonAnswer(answer);
}

// A time as --version's JSON gives it: seconds since 1970, and in ISO 8601.
JsonMembers jsonTime(int64_t seconds) {
  JsonMembers time;
  time.number("epoch", seconds).text("time", utcTime(static_cast<time_t>(seconds), UtcForm::ISO));
  return time;
}

constexpr long NS_PER_MS = 1000000;

// The time now as ISO 8601 UTC with milliseconds ("2026-12-24T03:00:00.250Z").
std::string timeNow() {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return utcTime(now.tv_sec, UtcForm::ISO_MILLISECONDS, now.tv_nsec / NS_PER_MS);
}

}  // namespace

void Output::version(const LibraryBuild& build) const {
  const auto until = static_cast<time_t>(build.clockValidUntil);
  const auto floor = static_cast<time_t>(build.syncTimeFloor);
  if (form_ == Form::TEXT) {
    std::printf("kavoplex %s\nclock valid until %s\nclock floor %s\n", build.version.c_str(),
                utcTime(until, UtcForm::TEXT).c_str(), utcTime(floor, UtcForm::TEXT).c_str());
    return;
  }
  JsonMembers members;
  members.text("version", build.version)
      .text("soname", "libkavoplex.so." + std::to_string(KAVOPLEX_VERSION_MAJOR))
      .object("clock_valid_until", jsonTime(build.clockValidUntil))
      .object("clock_floor", jsonTime(build.syncTimeFloor));
  std::printf("{%s}\n", members.members().substr(1).c_str());
}

void Output::answer(const char* name, const Answer& answer) const {
  if (form_ == Form::JSON_LINES) {
    std::printf("{%s}\n", jsonMember(name, answer).c_str());
  } else if (answer.status == 0) {
    std::printf("%s\n", printable(answer.text).c_str());
  }
}

void Output::allAnswer(const char* name, const Answer& answer) {
  if (form_ == Form::JSON_LINES) {
    std::printf("%s%s", begun_ ? "," : "{", jsonMember(name, answer).c_str());
  } else if (answer.status == 0) {
    std::printf("%-18s %s\n", name, printable(answer.text).c_str());
  } else {
    std::printf("%-18s (failed, status %d)\n", name, answer.status);
  }
  begun_ = true;
}

void Output::endAll() const {
  if (form_ == Form::JSON_LINES) {
    std::printf("%s}\n", begun_ ? "" : "{");
  }
}

void Output::changedAnswer(const char* name, const Answer& answer) {
  if (form_ == Form::JSON_LINES) {
    changes_ += changes_.empty() ? "" : ",";
    changes_ += jsonMember(name, answer);
  } else {
    changes_ += changes_.empty() ? " " : "; ";
    changes_ += std::string(name) + ": " +
                (answer.status == 0 ? printable(answer.text)
                                    : "failed, status " + std::to_string(answer.status));
  }
}

bool Output::endChanges() {
  if (changes_.empty()) {
    return false;
  }
  if (form_ == Form::JSON_LINES) {
    std::printf("{\"time\":%s,\"answers\":{%s}}\n", jsonString(timeNow()).c_str(),
                changes_.c_str());
  } else {
    std::printf("%s%s\n", timeNow().c_str(), changes_.c_str());
  }
  changes_.clear();
  return true;
}

}  // namespace tool
