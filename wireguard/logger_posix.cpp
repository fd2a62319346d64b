// The device's error logger: one console line per error, stamped with the local time.
#include <time.h>

#include <string>

#include "base/console.h"
#include "base/format.h"
#include "wireguard/device.h"

namespace quellmark {

WgLogger newWgErrorLogger() {
    WgLogger l;
    l.error = [](std::string_view msg) {
        time_t now = ::time(nullptr);
        struct tm t {};
        ::localtime_r(&now, &t);
        std::string line = strprintf("ERROR: [wg] %04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        // One message, one line.
        for (char c : msg) line += (c == '\n' || c == '\r') ? ' ' : c;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        line += '\n';
        consoleWrite(Stream::out, line);
    };
    l.verbose = [](std::string_view) {};
    return l;
}

}  // namespace quellmark
