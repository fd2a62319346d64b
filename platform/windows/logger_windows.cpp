// The device's error logger: one console line per error, stamped with the local time.
#include <ctime>

#include "base/console.h"
#include "platform/logger.h"

namespace quellmark {

WgLogger newWgErrorLogger() {
    WgLogger l;
    l.error = [](std::string_view msg) {
        std::time_t now = std::time(nullptr);
        std::tm t{};
        ::localtime_s(&t, &now);
        consoleWrite(Stream::out, wgErrorLine(t, msg));
    };
    l.verbose = [](std::string_view) {};
    return l;
}

}  // namespace quellmark
