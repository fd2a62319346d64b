#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace quellmark {

size_t decodeUTF8(std::string_view s, char32_t& r) {
    if (s.empty()) return 0;
    auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        r = b0;
        return 1;
    }
    size_t n;
    char32_t min;
    if ((b0 & 0xe0) == 0xc0) {
        n = 2, r = b0 & 0x1f, min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
        n = 3, r = b0 & 0x0f, min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
        n = 4, r = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xc0) != 0x80) return 0;
        r = (r << 6) | (b & 0x3f);
    }
    if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
    return n;
}

void appendUTF8(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xc0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3f));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xe0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (r & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (r & 0x3f));
    }
}

namespace {

// One rule of the case table: code points lo..hi map by adding delta; with `alternate` only every
// other code point (those with lo's parity) is an upper-case letter.
struct CaseRange {
    char32_t lo, hi;
    int32_t delta;
    bool alternate;
};

// Sorted by lo. Covers Latin, Greek, Coptic, Cyrillic, Armenian, Georgian, Cherokee, Glagolitic,
// letterlike symbols, enclosed and full-width Latin, Deseret and a few other historic scripts.
constexpr CaseRange kLower[] = {
    {0x41, 0x5a, 32, false},         {0xc0, 0xd6, 32, false},
    {0xd8, 0xde, 32, false},         {0x100, 0x12f, 1, true},
    {0x130, 0x130, -199, false},     {0x132, 0x137, 1, true},
    {0x139, 0x148, 1, true},         {0x14a, 0x177, 1, true},
    {0x178, 0x178, -121, false},     {0x179, 0x17e, 1, true},
    {0x181, 0x181, 210, false},      {0x182, 0x185, 1, true},
    {0x186, 0x186, 206, false},      {0x187, 0x187, 1, false},
    {0x189, 0x18a, 205, false},      {0x18b, 0x18b, 1, false},
    {0x18e, 0x18e, 79, false},       {0x18f, 0x18f, 202, false},
    {0x190, 0x190, 203, false},      {0x191, 0x191, 1, false},
    {0x193, 0x193, 205, false},      {0x194, 0x194, 207, false},
    {0x196, 0x196, 211, false},      {0x197, 0x197, 209, false},
    {0x198, 0x198, 1, false},        {0x19c, 0x19c, 211, false},
    {0x19d, 0x19d, 213, false},      {0x19f, 0x19f, 214, false},
    {0x1a0, 0x1a5, 1, true},         {0x1a6, 0x1a6, 218, false},
    {0x1a7, 0x1a7, 1, false},        {0x1a9, 0x1a9, 218, false},
    {0x1ac, 0x1ac, 1, false},        {0x1ae, 0x1ae, 218, false},
    {0x1af, 0x1af, 1, false},        {0x1b1, 0x1b2, 217, false},
    {0x1b3, 0x1b5, 1, true},         {0x1b7, 0x1b7, 219, false},
    {0x1b8, 0x1b8, 1, false},        {0x1bc, 0x1bc, 1, false},
    {0x1c4, 0x1c4, 2, false},        {0x1c5, 0x1c5, 1, false},
    {0x1c7, 0x1c7, 2, false},        {0x1c8, 0x1c8, 1, false},
    {0x1ca, 0x1ca, 2, false},        {0x1cb, 0x1dc, 1, true},
    {0x1de, 0x1ef, 1, true},         {0x1f1, 0x1f1, 2, false},
    {0x1f2, 0x1f4, 1, true},         {0x1f6, 0x1f6, -97, false},
    {0x1f7, 0x1f7, -56, false},      {0x1f8, 0x21f, 1, true},
    {0x220, 0x220, -130, false},     {0x222, 0x233, 1, true},
    {0x23a, 0x23a, 10795, false},    {0x23b, 0x23b, 1, false},
    {0x23d, 0x23d, -163, false},     {0x23e, 0x23e, 10792, false},
    {0x241, 0x241, 1, false},        {0x243, 0x243, -195, false},
    {0x244, 0x244, 69, false},       {0x245, 0x245, 71, false},
    {0x246, 0x24f, 1, true},         {0x370, 0x373, 1, true},
    {0x376, 0x376, 1, false},        {0x37f, 0x37f, 116, false},
    {0x386, 0x386, 38, false},       {0x388, 0x38a, 37, false},
    {0x38c, 0x38c, 64, false},       {0x38e, 0x38f, 63, false},
    {0x391, 0x3a1, 32, false},       {0x3a3, 0x3ab, 32, false},
    {0x3cf, 0x3cf, 8, false},        {0x3d8, 0x3ef, 1, true},
    {0x3f4, 0x3f4, -60, false},      {0x3f7, 0x3f7, 1, false},
    {0x3f9, 0x3f9, -7, false},       {0x3fa, 0x3fa, 1, false},
    {0x3fd, 0x3ff, -130, false},     {0x400, 0x40f, 80, false},
    {0x410, 0x42f, 32, false},       {0x460, 0x481, 1, true},
    {0x48a, 0x4bf, 1, true},         {0x4c0, 0x4c0, 15, false},
    {0x4c1, 0x4ce, 1, true},         {0x4d0, 0x52f, 1, true},
    {0x531, 0x556, 48, false},       {0x10a0, 0x10c5, 7264, false},
    {0x10c7, 0x10c7, 7264, false},   {0x10cd, 0x10cd, 7264, false},
    {0x13a0, 0x13ef, 38864, false},  {0x13f0, 0x13f5, 8, false},
    {0x1c90, 0x1cba, -3008, false},  {0x1cbd, 0x1cbf, -3008, false},
    {0x1e00, 0x1e95, 1, true},       {0x1e9e, 0x1e9e, -7615, false},
    {0x1ea0, 0x1eff, 1, true},       {0x1f08, 0x1f0f, -8, false},
    {0x1f18, 0x1f1d, -8, false},     {0x1f28, 0x1f2f, -8, false},
    {0x1f38, 0x1f3f, -8, false},     {0x1f48, 0x1f4d, -8, false},
    {0x1f59, 0x1f5f, -8, true},      {0x1f68, 0x1f6f, -8, false},
    {0x1f88, 0x1f8f, -8, false},     {0x1f98, 0x1f9f, -8, false},
    {0x1fa8, 0x1faf, -8, false},     {0x1fb8, 0x1fb9, -8, false},
    {0x1fba, 0x1fbb, -74, false},    {0x1fbc, 0x1fbc, -9, false},
    {0x1fc8, 0x1fcb, -86, false},    {0x1fcc, 0x1fcc, -9, false},
    {0x1fd8, 0x1fd9, -8, false},     {0x1fda, 0x1fdb, -100, false},
    {0x1fe8, 0x1fe9, -8, false},     {0x1fea, 0x1feb, -112, false},
    {0x1fec, 0x1fec, -7, false},     {0x1ff8, 0x1ff9, -128, false},
    {0x1ffa, 0x1ffb, -126, false},   {0x1ffc, 0x1ffc, -9, false},
    {0x2126, 0x2126, -7517, false},  {0x212a, 0x212a, -8383, false},
    {0x212b, 0x212b, -8262, false},  {0x2132, 0x2132, 28, false},
    {0x2160, 0x216f, 16, false},     {0x2183, 0x2183, 1, false},
    {0x24b6, 0x24cf, 26, false},     {0x2c00, 0x2c2f, 48, false},
    {0x2c60, 0x2c60, 1, false},      {0x2c62, 0x2c62, -10743, false},
    {0x2c63, 0x2c63, -3814, false},  {0x2c64, 0x2c64, -10727, false},
    {0x2c67, 0x2c6c, 1, true},       {0x2c6d, 0x2c6d, -10780, false},
    {0x2c6e, 0x2c6e, -10749, false}, {0x2c6f, 0x2c6f, -10783, false},
    {0x2c70, 0x2c70, -10782, false}, {0x2c72, 0x2c72, 1, false},
    {0x2c75, 0x2c75, 1, false},      {0x2c7e, 0x2c7f, -10815, false},
    {0x2c80, 0x2ce3, 1, true},       {0x2ceb, 0x2ced, 1, true},
    {0x2cf2, 0x2cf2, 1, false},      {0xa640, 0xa66d, 1, true},
    {0xa680, 0xa69b, 1, true},       {0xa722, 0xa72f, 1, true},
    {0xa732, 0xa76f, 1, true},       {0xa779, 0xa77c, 1, true},
    {0xa77d, 0xa77d, -35332, false}, {0xa77e, 0xa787, 1, true},
    {0xa78b, 0xa78b, 1, false},      {0xa78d, 0xa78d, -42280, false},
    {0xa790, 0xa793, 1, true},       {0xa796, 0xa7a9, 1, true},
    {0xff21, 0xff3a, 32, false},     {0x10400, 0x10427, 40, false},
    {0x104b0, 0x104d3, 40, false},   {0x10c80, 0x10cb2, 64, false},
    {0x118a0, 0x118bf, 32, false},   {0x16e40, 0x16e5f, 32, false},
    {0x1e900, 0x1e921, 34, false},
};

}  // namespace

char32_t lowerRune(char32_t r) {
    if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
    auto it = std::upper_bound(std::begin(kLower), std::end(kLower), r,
                               [](char32_t v, const CaseRange& c) { return v < c.lo; });
    if (it == std::begin(kLower)) return r;
    const CaseRange& c = *(it - 1);
    if (r > c.hi) return r;
    if (c.alternate && ((r - c.lo) & 1) != 0) return r;
    return static_cast<char32_t>(static_cast<int32_t>(r) + c.delta);
}

std::string lowerCase(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b);
            ++i;
            continue;
        }
        char32_t r;
        size_t n = decodeUTF8(s.substr(i), r);
        if (n == 0) {
            appendUTF8(out, 0xfffd);
            ++i;
            continue;
        }
        appendUTF8(out, lowerRune(r));
        i += n;
    }
    return out;
}

bool isSpaceRune(char32_t r) {
    switch (r) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xa0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202f:
        case 0x205f:
        case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200a;
    }
}

std::string_view trimSpace(std::string_view s) {
    // Leading.
    while (!s.empty()) {
        char32_t r;
        size_t n = decodeUTF8(s, r);
        if (n == 0 || !isSpaceRune(r)) break;
        s.remove_prefix(n);
    }
    // Trailing: step back over one UTF-8 sequence at a time.
    while (!s.empty()) {
        size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) {
            --start;
        }
        char32_t r;
        size_t n = decodeUTF8(s.substr(start), r);
        if (n == 0 || start + n != s.size() || !isSpaceRune(r)) break;
        s.remove_suffix(n);
    }
    return s;
}

std::vector<std::string> splitCommandLine(std::string_view line) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::vector<std::string> out;
    size_t i = 0;
    std::string arg;
    for (bool quoted = false; i < line.size() && (quoted || !blank(line[i])); ++i) {
        if (line[i] == '"') {
            quoted = !quoted;
        } else {
            arg += line[i];
        }
    }
    out.push_back(std::move(arg));
    for (;;) {
        while (i < line.size() && blank(line[i])) ++i;
        if (i == line.size()) return out;
        arg.clear();
        bool quoted = false;
        while (i < line.size() && (quoted || !blank(line[i]))) {
            if (line[i] == '\\') {
                size_t n = 0;
                for (; i < line.size() && line[i] == '\\'; ++i) ++n;
                if (i < line.size() && line[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) {  // an escaped quote; after an even run the quote groups
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
            } else if (line[i] == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += line[i++];
            }
        }
        out.push_back(arg);
    }
}

}  // namespace quellmark
