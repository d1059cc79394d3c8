// SPDX-License-Identifier: MIT
// The interposer of the file calls stands in front of the C library's entries that the library
// calls for its files. While armed it counts them, and a child process that was told to die at the
// Nth one _exits there, as a killed process does: its open files and locks go, its stdio buffers
// are lost. While recording it notes the writes, syncs and renames with the paths they touch.
// Refusals of renameat2's no-replace flag and of hard links, as file systems here never give,
// are faked at the same entries.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace calls {

// One write or sync, or a rename or link that took effect, with the paths it touched.
struct Event {
  std::string call;
  std::string path;
  std::string to;  // where a rename or link puts it
};

extern bool armed;  // counting, and dying at killAt
extern long counted;
extern long killAt;  // 0: never
constexpr int KILLED = 77;
extern bool recording;
extern std::vector<Event> events;
// The error of renameat2 with a flag: EINVAL as a file system without the no-replace flag, EPERM
// as a system-call filter that refuses the call; 0: none.
extern int renameat2Refusal;
extern bool linkRefused;   // EPERM, as a file system without hard links or a system-call filter
extern bool unknownTypes;  // readdir gives DT_UNKNOWN, as some file systems do
extern std::function<void(unsigned call)> beforeRandom;
// getrandom fills call n (from 0, counted in each process from its parent's count) with the byte
// 0x11 * (n + 1), so that a secret drawn in a child is known beforehand.
extern bool predictableRandom;
extern std::function<void(const char* path)> afterLstat;  // runs once the name has been looked at
extern long directoriesRead;                              // opendir calls

}  // namespace calls
