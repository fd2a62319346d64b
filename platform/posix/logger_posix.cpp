// The device's error logger: one console line per error, stamped with the local time.
#include <time.h>

#include "base/console.h"
#include "platform/logger.h"

namespace quellmark {

WgLogger newWgErrorLogger() {
    WgLogger l;
    l.error = [](std::string_view msg) {
        time_t now = ::time(nullptr);
        struct tm t {};
        ::localtime_r(&now, &t);
        consoleWrite(Stream::out, wgErrorLine(t, msg));
    };
    l.verbose = [](std::string_view) {};
    return l;
}

}  // namespace quellmark
