#include "wireguard/bind.h"

#include <charconv>

namespace quellmark {

std::string endpointString(const WgEndpoint& e) {
    return e.addr.withPort(e.port);
}

std::optional<WgEndpoint> parseEndpoint(std::string_view s) {
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos || colon + 1 >= s.size()) return std::nullopt;
    std::string_view host = s.substr(0, colon);
    std::string_view portText = s.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (host.find(':') == std::string_view::npos) return std::nullopt;
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;  // an IPv6 address needs its brackets
    }
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
        return std::nullopt;
    }
    auto a = parseAddr(host);
    if (!a) return std::nullopt;
    WgEndpoint e;
    e.addr = a->plain();
    e.port = static_cast<uint16_t>(port);
    return e;
}

}  // namespace quellmark
