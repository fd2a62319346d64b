#include "core/main.h"

#include "base/console.h"

namespace quellmark {

int processMain(int, char**, Platform&) { return 2; }

Error run(const std::string&, Platform&) { return errorf("not available yet"); }

}  // namespace quellmark
