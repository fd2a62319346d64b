// Text helpers: UTF-8 decoding, Unicode lower-casing, white-space trimming and the splitting of a
// Windows command line.
//
// lowerCase is the one lower-casing function of the engine: configuration names and process
// names both go through it, so the two sides of a comparison always agree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quellmark {

// Decodes one UTF-8 sequence at the start of s into r and returns its length, or 0 when s is
// empty or starts with an invalid or overlong sequence.
size_t decodeUTF8(std::string_view s, char32_t& r);
void appendUTF8(std::string& out, char32_t r);

// Unicode simple lower-case mapping of one code point.
char32_t lowerRune(char32_t r);
// Lower-cases UTF-8 text code point by code point; an invalid byte becomes U+FFFD.
std::string lowerCase(std::string_view s);

// Unicode white space: \t \n \v \f \r, blank, U+0085, U+00A0 and the Zs/Zl/Zp spaces.
bool isSpaceRune(char32_t r);
// Removes white space at both ends.
std::string_view trimSpace(std::string_view s);

// A Windows command line (as GetCommandLineW gives it, in UTF-8) split into arguments by the
// documented rules of the Microsoft C runtime, so no system library has to be loaded for it:
// the program name first, ended by a blank or tab outside double quotes, its quotes dropped and
// its backslashes kept; then arguments separated by blanks and tabs, where double quotes group,
// 2n backslashes before a quote give n backslashes and the quote groups, 2n+1 give n and a
// literal quote, other backslashes stay as they are, "" inside quotes is a literal quote, and an
// unclosed quote runs to the end of the line. The special bytes are ASCII, which UTF-8 never
// uses inside a multi-byte sequence.
std::vector<std::string> splitCommandLine(std::string_view line);

}  // namespace quellmark
