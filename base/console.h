// The console protocol's writers.
//
//   logf    "[core] " lines, always
//   dbgf    "[dbg] " lines, only while debugEnabled; formats nothing otherwise
//   status  "[STATUS] " lines with one state word
//
// Every line is formatted whole and handed to the console sink in one call; the platform's sink
// writes it with a single system write, so lines from many threads never interleave. A failed
// write is ignored. The entry point installs the platform's sink once at start; tests install a
// capturing sink (tests/support).
#pragma once

#include <atomic>
#include <string_view>

#include "base/errors.h"

namespace quellmark {

enum class Stream { out, err };

class ConsoleSink {
  public:
    virtual ~ConsoleSink() = default;
    virtual void write(Stream s, std::string_view line) = 0;
};

// The process-wide debug switch: set once at start, before any other thread exists.
extern bool debugEnabled;

// Installs the sink (null: lines are dropped) and returns the previous one.
ConsoleSink* setConsoleSink(ConsoleSink* sink);
// Writes text as it is to the sink.
void consoleWrite(Stream s, std::string_view text);

void logf(const char* fmt, ...) QM_PRINTF(1, 2);
void dbgf(const char* fmt, ...) QM_PRINTF(1, 2);
void status(std::string_view word);

}  // namespace quellmark
