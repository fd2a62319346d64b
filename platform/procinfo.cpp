#include "platform/procinfo.h"

#include "base/text.h"

namespace quellmark {

std::string imageFileName(std::string_view path) {
    size_t slash = path.find_last_of("/\\");
    return lowerCase(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace quellmark
