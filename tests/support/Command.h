// Running a program from a test and collecting what it printed.
#pragma once

#include <string>

namespace testsupport {

struct CommandResult {
  int status;       // the exit status; -1 when it could not start or a signal ended it
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs command with /bin/sh -c and waits for it.
CommandResult RunCommand(const std::string& command);

// text as one shell word: in single quotes, any single quote in it escaped.
std::string ShellQuote(const std::string& text);

}  // namespace testsupport
