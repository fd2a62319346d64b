#include "wireguard/uapi.h"

#include <charconv>

#include "base/format.h"

namespace quellmark {

namespace {

Error invalid(std::string msg) {
    return Error(std::move(msg), ErrKind::generic, kUapiEINVAL);
}

template <typename T>
std::optional<T> parseUnsigned(std::string_view v) {
    T out{};
    if (v.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return out;
}

Result<bool> parseTrue(std::string_view key, std::string_view v) {
    if (v != "true") {
        return invalid(strprintf("failed to set %.*s, invalid value: %s", int(key.size()),
                                 key.data(), goQuote(v).c_str()));
    }
    return true;
}

// Applies one device key (one that comes before the first public_key) to set.
Error setDeviceKey(UapiSet& set, std::string_view key, std::string_view value) {
    if (key == "private_key") {
        auto sk = parseKeyHex(value);
        if (!sk) return invalid("failed to set private_key: invalid key");
        set.privateKey = *sk;
    } else if (key == "listen_port") {
        auto p = parseUnsigned<uint16_t>(value);
        if (!p) return invalid("failed to set listen_port: invalid value " + goQuote(value));
        set.listenPort = *p;
    } else if (key == "fwmark") {
        auto m = parseUnsigned<uint32_t>(value);
        if (!m) return invalid("failed to set fwmark: invalid value " + goQuote(value));
        set.fwmark = *m;
    } else if (key == "replace_peers") {
        auto t = parseTrue(key, value);
        if (!t.ok()) return t.error();
        set.replacePeers = true;
    } else {
        return invalid("invalid UAPI device key: " + goQuote(key));
    }
    return Error();
}

// Applies one peer key to the peer its latest public_key line opened.
Error setPeerKey(UapiPeerSet& peer, std::string_view key, std::string_view value) {
    if (key == "remove") {
        auto t = parseTrue(key, value);
        if (!t.ok()) return t.error();
        peer.remove = true;
    } else if (key == "update_only") {
        auto t = parseTrue(key, value);
        if (!t.ok()) return t.error();
        peer.updateOnly = true;
    } else if (key == "preshared_key") {
        auto psk = parseKeyHex(value);
        if (!psk) return invalid("failed to set preshared_key: invalid key");
        peer.presharedKey = *psk;
    } else if (key == "endpoint") {
        auto ep = parseEndpoint(value);
        if (!ep) return invalid("failed to set endpoint " + goQuote(value));
        peer.endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
        auto s = parseUnsigned<uint16_t>(value);
        if (!s) {
            return invalid("failed to set persistent keepalive interval: invalid value " +
                           goQuote(value));
        }
        peer.persistentKeepalive = *s;
    } else if (key == "replace_allowed_ips") {
        auto t = parseTrue(key, value);
        if (!t.ok()) return t.error();
        peer.replaceAllowedIPs = true;
        peer.allowedIPs.clear();
    } else if (key == "allowed_ip") {
        auto p = parsePrefix(value);
        if (!p) return invalid("failed to set allowed ip: invalid prefix " + goQuote(value));
        peer.allowedIPs.push_back(p->masked());
    } else if (key == "protocol_version") {
        if (value != "1") return invalid("invalid protocol version: " + goQuote(value));
    } else {
        return invalid("invalid UAPI peer key: " + goQuote(key));
    }
    return Error();
}

}  // namespace

Result<UapiSet> parseUapiSet(std::string_view text) {
    UapiSet set;
    UapiPeerSet* peer = nullptr;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (line.empty()) break;  // an empty line ends the operation
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            return Error("failed to parse line: no key=value", ErrKind::generic, kUapiEPROTO);
        }
        std::string_view key = line.substr(0, eq);
        std::string_view value = line.substr(eq + 1);

        if (key == "public_key") {
            auto pk = parseKeyHex(value);
            if (!pk) return invalid("failed to set public_key: invalid key");
            peer = &set.peers.emplace_back();
            peer->publicKey = *pk;
            continue;
        }
        Error err = peer == nullptr ? setDeviceKey(set, key, value) : setPeerKey(*peer, key, value);
        if (err) return err;
    }
    return set;
}

std::string formatUapiGet(const UapiDeviceState& s) {
    std::string out;
    if (!s.privateKey.isZero()) out += "private_key=" + keyHex(s.privateKey) + "\n";
    if (s.listenPort != 0) out += strprintf("listen_port=%u\n", unsigned(s.listenPort));
    if (s.fwmark != 0) out += strprintf("fwmark=%u\n", unsigned(s.fwmark));
    for (const UapiPeerState& p : s.peers) {
        out += "public_key=" + keyHex(p.publicKey) + "\n";
        out += "preshared_key=" + keyHex(p.presharedKey) + "\n";
        out += "protocol_version=1\n";
        if (p.endpoint && p.endpoint->valid())
            out += "endpoint=" + endpointString(*p.endpoint) + "\n";
        int64_t sec = p.lastHandshakeWallNanos / 1000000000;
        int64_t nsec = p.lastHandshakeWallNanos % 1000000000;
        out += strprintf("last_handshake_time_sec=%lld\n", static_cast<long long>(sec));
        out += strprintf("last_handshake_time_nsec=%lld\n", static_cast<long long>(nsec));
        out += strprintf("tx_bytes=%llu\n", static_cast<unsigned long long>(p.txBytes));
        out += strprintf("rx_bytes=%llu\n", static_cast<unsigned long long>(p.rxBytes));
        out += strprintf("persistent_keepalive_interval=%u\n", unsigned(p.persistentKeepalive));
        for (const IPPrefix& a : p.allowedIPs) out += "allowed_ip=" + a.str() + "\n";
    }
    return out;
}

}  // namespace quellmark
