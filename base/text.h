// Text helpers: UTF-8 decoding, Unicode lower-casing and white-space trimming.
//
// lowerCase is the one lower-casing function of the engine: configuration names and process
// names both go through it, so the two sides of a comparison always agree.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace quellmark
