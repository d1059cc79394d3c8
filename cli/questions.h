// SPDX-License-Identifier: MIT
// The tool's subcommands: one row each, which the command line, `all`, `watch` and --help read.
#pragma once

#include <string>
#include <vector>

#include "output.h"

namespace tool {

// Arguments after the subcommand's name, already counted against the question's bounds.
using Arguments = std::vector<std::string>;

// What a subcommand does with its words: asks its question, asks every question of `all` at
// once, or watches the questions it names.
enum class Runs { QUESTION, ALL, WATCH };

// How a question's row says `all` and `watch` treat it, OR-ed together.
enum QuestionFlag : unsigned {
  IN_ALL = 1U << 0,       // `all` asks it
  CHANGES_SET = 1U << 1,  // asking it changes the set's state: watch never asks it
  WATCHED = 1U << 2,      // asked by a watch that names no question
};

// One row of the tool: a subcommand, what it asks, and how `all` and `watch` treat it.
struct Question {
  const char* name;
  const char* parameters;  // as the usage line shows them
  size_t fewestArguments;
  size_t mostArguments;
  Runs runs;
  unsigned flags;  // QuestionFlag bits
  // Asks it; an argument it cannot take is a UsageError.
  Answer (*ask)(const Arguments& arguments);
  // Whether a watch takes two successful answers for the same.
  bool (*same)(const Answer& before, const Answer& now);
  // The library's change monitor's topics of what the answer reads: none for the questions
  // that change the set.
  unsigned topics;
  const char* meaning;  // as --help shows it

  constexpr bool has(QuestionFlag flag) const { return (flags & flag) != 0; }
};

// Every row, in the order that --help lists them.
struct QuestionRows {
  const Question* first;
  const Question* last;

  const Question* begin() const { return first; }
  const Question* end() const { return last; }
};
QuestionRows questionRows();

// The row of a subcommand, or null.
const Question* findSubcommand(const std::string& name);

// The row of a question, as `watch` names them, or null.
const Question* findQuestion(const std::string& name);

}  // namespace tool
