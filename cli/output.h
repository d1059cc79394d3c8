// SPDX-License-Identifier: MIT
// What the tool prints: answers as text lines or as JSON Lines, one JSON document a line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

// The members of one JSON object, in the order they are added. They keep the answer's own values
// and become JSON text only when printed: a watch compares them sample after sample and prints
// few.
class JsonMembers {
 public:
  JsonMembers& text(const char* name, const std::string& value) {
    return add(name, Kind::TEXT, value, 0);
  }
  JsonMembers& number(const char* name, long long value) {
    return add(name, Kind::NUMBER, {}, value);
  }
  JsonMembers& boolean(const char* name, bool value) {
    return add(name, Kind::BOOLEAN, {}, value ? 1 : 0);
  }
  JsonMembers& null(const char* name) { return add(name, Kind::NULL_VALUE, {}, 0); }
  JsonMembers& object(const char* name, const JsonMembers& inner);

  // As JSON: each member after a comma.
  std::string members() const;

  bool operator==(const JsonMembers& other) const { return members_ == other.members_; }

 private:
  enum class Kind { TEXT, NUMBER, BOOLEAN, NULL_VALUE, OBJECT };
  struct Member {
    const char* name;
    Kind kind;
    std::string text;
    long long number;

    std::string json() const;
    bool operator==(const Member& other) const;
  };

  JsonMembers& add(const char* name, Kind kind, const std::string& text, long long number) {
    members_.push_back({name, kind, text, number});
    return *this;
  }
  std::vector<Member> members_;
};

// What one question gave: the library's status, and on success the answer as a text line and as
// JSON members.
struct Answer {
  int status = 0;
  std::string text;
  JsonMembers json;
};

// The library's build as it tells it at run time.
struct LibraryBuild {
  std::string version;
  int64_t clockValidUntil;  // the last second of SysTimeInvalid's window
  int64_t syncTimeFloor;    // the earliest time that SyncTime sets
};

// Where everything the tool prints on standard output goes through, in the form the command line
// chose. Each call prints its part at once, so that the output keeps pace with the questions.
class Output {
 public:
  enum class Form { TEXT, JSON_LINES };
  explicit Output(Form form) : form_(form) {}

  // --version: the library's version and clock settings; in JSON also the SONAME that programs
  // built against this tool's header load.
  void version(const LibraryBuild& build) const;
  // A subcommand's one answer; nothing in text when it failed.
  void answer(const char* name, const Answer& answer) const;
  // `all`: one answer after another, under their names, and the end.
  void allAnswer(const char* name, const Answer& answer);
  void endAll() const;
  // A watch: the answers that changed, then the end of their line, which is printed with the time
  // now when any changed. Whether a line was printed.
  void changedAnswer(const char* name, const Answer& answer);
  bool endChanges();

 private:
  Form form_;
  bool begun_ = false;  // an answer of `all` is printed
  std::string changes_;
};

}  // namespace tool
