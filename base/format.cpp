#include "base/format.h"

#include <cstdio>

#include "base/text.h"

namespace quellmark {

std::string vstrprintf(const char* fmt, va_list ap) {
    char small[256];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string strprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vstrprintf(fmt, ap);
    va_end(ap);
    return s;
}

namespace {

// Unicode code points that Go does not count as printable, for the ranges a configuration
// value or an executable name can plausibly contain. Everything else from U+00A0 on is printed.
bool unprintable(char32_t r) {
    if (r < 0x20 || (r >= 0x7f && r < 0xa0)) return true;
    if (r == 0xad) return true;                   // soft hyphen
    if (r >= 0x200b && r <= 0x200f) return true;  // zero-width and direction marks
    if (r >= 0x2028 && r <= 0x202e) return true;  // separators, embeddings
    if (r >= 0x2060 && r <= 0x206f) return true;  // invisible operators
    if (r == 0xfeff) return true;                 // byte-order mark
    if (r >= 0xfff9 && r <= 0xfffb) return true;  // interlinear annotations
    if (r >= 0xe000 && r <= 0xf8ff) return true;  // private use
    if (r >= 0xf0000) return true;                // supplementary private use
    if ((r & 0xfffe) == 0xfffe) return true;      // noncharacters
    return false;
}

void hexEscape(std::string& out, char kind, unsigned v, int digits) {
    static const char hex[] = "0123456789abcdef";
    out += '\\';
    out += kind;
    for (int i = digits - 1; i >= 0; --i) out += hex[(v >> (4 * i)) & 0xf];
}

}  // namespace

std::string goQuote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        char32_t r;
        size_t n = decodeUTF8(s.substr(i), r);
        if (n == 0) {  // invalid byte
            hexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
            ++i;
            continue;
        }
        switch (r) {
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            default:
                if (r < 0x20 || r == 0x7f) {
                    hexEscape(out, 'x', static_cast<unsigned>(r), 2);
                } else if (unprintable(r)) {
                    if (r < 0x10000) {
                        hexEscape(out, 'u', static_cast<unsigned>(r), 4);
                    } else {
                        hexEscape(out, 'U', static_cast<unsigned>(r), 8);
                    }
                } else {
                    out.append(s.substr(i, n));
                }
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string bracketList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ' ';
        out += items[i];
    }
    out += ']';
    return out;
}

}  // namespace quellmark
