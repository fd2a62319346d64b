#include "base/console.h"

#include <cstdarg>
#include <string>

#include "base/format.h"

namespace quellmark {

bool debugEnabled = false;

namespace {
std::atomic<ConsoleSink*> gSink{nullptr};

void writeLine(const char* prefix, const char* fmt, va_list ap) {
    std::string line = prefix;
    line += vstrprintf(fmt, ap);
    line += '\n';
    consoleWrite(Stream::out, line);
}
}  // namespace

ConsoleSink* setConsoleSink(ConsoleSink* sink) {
    return gSink.exchange(sink);
}

void consoleWrite(Stream s, std::string_view text) {
    ConsoleSink* sink = gSink.load(std::memory_order_acquire);
    if (sink != nullptr) sink->write(s, text);
}

void logf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    writeLine("[core] ", fmt, ap);
    va_end(ap);
}

void dbgf(const char* fmt, ...) {
    if (!debugEnabled) return;
    va_list ap;
    va_start(ap, fmt);
    writeLine("[dbg] ", fmt, ap);
    va_end(ap);
}

void status(std::string_view word) {
    std::string line = "[STATUS] ";
    line += word;
    line += '\n';
    consoleWrite(Stream::out, line);
}

}  // namespace quellmark
