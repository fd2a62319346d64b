// Text formatting helpers shared by every unit.
//
// Messages are built printf-style (the compiler checks the arguments). The two Go-style verbs the
// console protocol relies on have a helper each: goQuote for %q, and the address lists of %v.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace quellmark {

std::string strprintf(const char* fmt, ...) QM_PRINTF(1, 2);
std::string vstrprintf(const char* fmt, va_list ap);

// A string in double quotes with Go escapes (\a \b \f \n \r \t \v \\ \", \xNN for bytes that are
// not valid UTF-8 and for ASCII controls, \uNNNN / \UNNNNNNNN for other unprintable characters).
std::string goQuote(std::string_view s);

// "[a b c]": the items joined by one blank inside square brackets ("[]" when empty).
std::string bracketList(const std::vector<std::string>& items);

}  // namespace quellmark
