// The text of the device's error lines; the OS back-ends (platform/*/logger_*) supply the local
// time and write them.
#include "platform/logger.h"

#include "base/format.h"

namespace quellmark {

std::string wgErrorLine(const std::tm& t, std::string_view msg) {
    std::string line = strprintf("ERROR: [wg] %04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                                 t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    // One message, one line.
    for (char c : msg) line += (c == '\n' || c == '\r') ? ' ' : c;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    line += '\n';
    return line;
}

}  // namespace quellmark
