// SPDX-License-Identifier: MIT
// kavoplex: asks the library one question per subcommand and prints the answer as text or as
// JSON, or every question that only reads at once as a table or as one JSON object. This file
// reads the command line and runs what it asks for: questions.cpp holds the questions and their
// table, output.cpp the text and JSON forms, watch.cpp the watch.

#include <fcntl.h>
#include <kavoplex.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "output.h"
#include "questions.h"
#include "shared.h"
#include "watch.h"

namespace tool {
namespace {

// ---- The command line ----

struct CommandLine {
  bool json = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> interval;  // watch's options as given (at most one value each)
  std::vector<std::string> count;
  std::vector<std::string> words;  // the subcommand and its arguments
};

// The value of an option that takes one: "--name=VALUE" or "--name VALUE".
std::string optionValue(const std::string& word, const char* name, int argc, char** argv, int& i) {
  const std::string prefix = std::string(name) + "=";
  if (word.rfind(prefix, 0) == 0) {
    return word.substr(prefix.size());
  }
  if (i + 1 >= argc) {
    throw UsageError{"option '" + word + "' needs a value"};
  }
  return argv[++i];
}

bool isOption(const std::string& word, const char* name) {
  return word == name || word.rfind(std::string(name) + "=", 0) == 0;
}

// Options may stand before or after the subcommand; "--" ends them.
CommandLine parse(int argc, char** argv) {
  CommandLine line;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (optionsEnded || word.size() < 2 || word[0] != '-') {
      line.words.push_back(word);
    } else if (word == "--") {
      optionsEnded = true;
    } else if (word == "--json") {
      line.json = true;
    } else if (word == "--help" || word == "-h") {
      line.help = true;
    } else if (word == "--version") {
      line.version = true;
    } else if (isOption(word, "--interval")) {
      line.interval.push_back(optionValue(word, "--interval", argc, argv, i));
    } else if (isOption(word, "--count")) {
      line.count.push_back(optionValue(word, "--count", argc, argv, i));
    } else {
      throw UsageError{"unknown option '" + word + "'"};
    }
  }
  return line;
}

// ---- Help and version ----

void printHelp() {
  std::printf(
      "usage: kavoplex [--json] SUBCOMMAND [ARGUMENT]\n"
      "       kavoplex --help | --version\n"
      "Asks the device one question and prints the answer. Exit status: 0 answered; 1 the\n"
      "question failed (its status on standard error) or the output could not be written;\n"
      "2 wrong usage. Options may also follow the subcommand.\n\n"
      "subcommands:\n");
  for (const Question& question : questionRows()) {
    const std::string usage = std::string(question.name) + question.parameters;
    std::printf("  %-22s %s%s\n", usage.c_str(), question.meaning,
                question.runs == Runs::QUESTION && !question.has(IN_ALL) ? " (not in all)" : "");
  }
  std::printf(
      "\n"
      "options:\n"
      "  --json         print one JSON object keyed by subcommand, for example\n"
      "                 {\"country\":{\"ok\":true,\"status\":0,\"code\":\"USA\"}}\n"
      "                 (watch: one such object of the changed answers a line)\n"
      "  --interval MS  watch: ask what no event tells of every MS milliseconds\n"
      "                 (default 1000)\n"
      "  --count N      watch: end after N lines\n"
      "  --help         print this help\n"
      "  --version      print the library's version\n"
      "See kavoplex(1).\n");
}

// The version and clock settings of the library that the tool runs with, which may be another
// build than the one whose header it was built with.
int printVersion(const Output& output) {
  char version[KAVOPLEX_VERSION_TEXT_SIZE] = {};
  int64_t validFrom = 0;
  LibraryBuild build = {};
  const int status = kavoplexVersion(version, sizeof version, &validFrom, &build.clockValidUntil,
                                     &build.syncTimeFloor);
  if (status != KAVOPLEX_VERSION_OK) {
    std::fprintf(stderr, "kavoplex: cannot read the library's version, status %d\n", status);
    return EXIT_FAILED;
  }
  build.version = version;
  output.version(build);
  return EXIT_ANSWERED;
}

// ---- Running a subcommand ----

// Refuses a subcommand's arguments with the reason and the subcommand's usage line.
int refuse(const std::string& name, const std::string& reason, const std::string& parameters) {
  std::fprintf(stderr, "kavoplex %s: %s\nusage: kavoplex [--json] %s%s\n", name.c_str(),
               reason.c_str(), name.c_str(), parameters.c_str());
  return EXIT_USAGE;
}

int askAll(Output& output) {
  std::string failedNames;
  for (const Question& question : questionRows()) {
    if (!question.has(IN_ALL)) {
      continue;
    }
    const Answer answer = question.ask({});
    output.allAnswer(question.name, answer);
    if (answer.status != 0) {
      failedNames += failedNames.empty() ? "" : ", ";
      failedNames += question.name;
    }
  }
  output.endAll();
  if (!failedNames.empty()) {
    std::fprintf(stderr, "kavoplex all: failed: %s\n", failedNames.c_str());
    return EXIT_FAILED;
  }
  return EXIT_ANSWERED;
}

int askOne(const Question& question, const Arguments& arguments, const Output& output) {
  const Answer answer = question.ask(arguments);
  output.answer(question.name, answer);
  if (answer.status != 0) {
    std::fprintf(stderr, "kavoplex %s: failed, status %d\n", question.name, answer.status);
    return EXIT_FAILED;
  }
  return EXIT_ANSWERED;
}

int startWatch(const CommandLine& line, const Arguments& arguments, Output& output) {
  WatchPlan plan;
  try {
    plan = watchPlan(line.interval, line.count, arguments);
  } catch (const UsageError& error) {
    return refuse("watch", error.message, WATCH_PARAMETERS);
  }
  return watch(std::move(plan), output);
}

int run(const CommandLine& line) {
  Output output(line.json ? Output::Form::JSON_LINES : Output::Form::TEXT);
  if (line.help) {
    printHelp();
    return EXIT_ANSWERED;
  }
  if (line.version) {
    return printVersion(output);
  }
  if (line.words.empty()) {
    throw UsageError{"no subcommand given"};
  }
  const std::string& name = line.words.front();
  const Arguments arguments(line.words.begin() + 1, line.words.end());
  const Question* question = findSubcommand(name);
  if ((question == nullptr || question->runs != Runs::WATCH) &&
      (!line.interval.empty() || !line.count.empty())) {
    throw UsageError{std::string("option '") + (line.interval.empty() ? "--count" : "--interval") +
                     "' is for watch only"};
  }
  if (question == nullptr) {
    throw UsageError{"unknown subcommand '" + name + "'"};
  }
  if (question->runs == Runs::WATCH) {
    return startWatch(line, arguments, output);
  }
  if (arguments.size() < question->fewestArguments) {
    return refuse(name, std::string("missing argument") + question->parameters,
                  question->parameters);
  }
  if (arguments.size() > question->mostArguments) {
    return refuse(name, "unexpected argument '" + arguments[question->mostArguments] + "'",
                  question->parameters);
  }
  if (question->runs == Runs::ALL) {
    return askAll(output);
  }
  try {
    return askOne(*question, arguments, output);
  } catch (const UsageError& error) {
    return refuse(name, error.message, question->parameters);
  }
}

// Everything is printed through stdout's buffer; whether it all arrived shows only at the flush.
int flushed(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "kavoplex: cannot write standard output: %s\n", std::strerror(errno));
    return EXIT_FAILED;
  }
  return status;
}

}  // namespace
}  // namespace tool

int main(int argc, char** argv) {
  using namespace tool;
  // With descriptor 1 closed, a file the library opens would take its place.
  if (fcntl(STDOUT_FILENO, F_GETFD) == -1) {
    std::fprintf(stderr, "kavoplex: standard output is closed\n");
    return EXIT_FAILED;
  }
  try {
    return flushed(run(parse(argc, argv)));
  } catch (const UsageError& error) {
    std::fprintf(
        stderr,
        "kavoplex: %s\nusage: kavoplex [--json] SUBCOMMAND [ARGUMENT] (see kavoplex --help)\n",
        error.message.c_str());
    return EXIT_USAGE;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kavoplex: %s\n", error.what());
    return flushed(EXIT_FAILED);
  }
}
