// The WireGuard device's logger: each error becomes one console line
// "ERROR: [wg] YYYY/MM/DD HH:MM:SS message" (local time); verbose messages are discarded.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace quellmark {

struct WgLogger {
    std::function<void(std::string_view)> error;
    std::function<void(std::string_view)> verbose;
};
WgLogger newWgErrorLogger();  // the OS back-end: it knows the local time
// The console line of one error message stamped with local time t (newline-free, one line).
std::string wgErrorLine(const std::tm& t, std::string_view msg);

}  // namespace quellmark
