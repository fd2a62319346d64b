// Running system programs on POSIX systems.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace quellmark {

// The absolute path of program, searched in the directories of PATH only. Directories that name
// the working directory (relative entries, the empty entry, or the working directory itself) are
// never used: where the search would have picked a program there, it fails instead.
Result<std::string> lookPath(const std::string& program);

// Runs the program at path with args, standard output and error connected to /dev/null, standard
// input reading stdinText (or /dev/null when it is empty), default signal handling and an empty
// signal mask, and waits for it. Errors: "fork/exec <path>: <reason>", "exit status N",
// "signal: <name>".
Error runProgram(const std::string& path, const std::vector<std::string>& args,
                 std::string_view stdinText = {});

// lookPath, then runProgram.
Error runCommand(const std::string& program, const std::vector<std::string>& args,
                 std::string_view stdinText = {});

}  // namespace quellmark
