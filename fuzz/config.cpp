// Configuration text through ParseConfig (with a scripted resolver), then the device's UAPI text
// and the site router built from the result. Input: the configuration text.
//
// Invariants for an accepted configuration: its UAPI text is made exactly when the device's key
// decoder accepts the three keys, and, when the endpoint's port is a port number, is then accepted
// by the device's own UAPI parser and says what the configuration says (keys as the device's base64
// decoder reads them, the endpoint, the keepalive, one peer with 0.0.0.0/0); the site router
// matches every listed domain, in any case and with a subdomain, and holds both ends of every
// listed range.
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "fuzz/fuzzcheck.h"
#include "sites/sites.h"
#include "wire/packet.h"
#include "wireguard/uapi.h"

using namespace quellmark;

namespace {

// Answers from the name alone: no answer, IPv4 only, IPv6 only, or both.
Result<std::vector<IPAddr>> scriptedResolver(const std::string& host) {
    unsigned sum = 0;
    for (unsigned char c : host) sum += c;
    const IPAddr v4 = IPAddr::v4(203, 0, 113, static_cast<uint8_t>(sum));
    std::array<uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
    b[15] = static_cast<uint8_t>(sum);
    const IPAddr v6 = IPAddr::v6(b);
    switch (sum % 4) {
        case 0:
            return errorf("no such host %s", host.c_str());
        case 1:
            return std::vector<IPAddr>{v4};
        case 2:
            return std::vector<IPAddr>{v6};
        default:
            return std::vector<IPAddr>{v6, v4};
    }
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

void checkUapi(const Config& cfg) {
    // The keys are decoded only here; the configuration's decoder and the device's must agree.
    bool keysValid = parseKeyBase64(cfg.PrivateKey).has_value() &&
                     parseKeyBase64(cfg.PublicKey).has_value() &&
                     (cfg.PresharedKey.empty() || parseKeyBase64(cfg.PresharedKey).has_value());
    Result<std::string> text = cfg.uapiConfig();
    FUZZ_CHECK(text.ok() == keysValid);
    if (!text.ok()) return;
    // The endpoint's port text is not checked by the configuration; the device refuses one that
    // is not a port number.
    std::string_view port = std::string_view(cfg.Endpoint).substr(cfg.Endpoint.rfind(':') + 1);
    bool portText = !port.empty() && port.size() <= 5 &&
                    port.find_first_not_of("0123456789") == port.npos &&
                    std::stoul(std::string(port)) <= 65535;
    Result<UapiSet> set = parseUapiSet(*text);
    if (!portText) return;
    FUZZ_CHECK(set.ok());
    FUZZ_CHECK(set->privateKey.has_value());
    std::optional<WgKey> priv = parseKeyBase64(cfg.PrivateKey);
    FUZZ_CHECK(priv.has_value() && *set->privateKey == *priv);
    FUZZ_CHECK(set->listenPort == uint16_t{0} && set->replacePeers);
    FUZZ_CHECK(set->peers.size() == 1);
    const UapiPeerSet& p = set->peers[0];
    std::optional<WgKey> pub = parseKeyBase64(cfg.PublicKey);
    FUZZ_CHECK(pub.has_value() && p.publicKey == *pub);
    if (cfg.PresharedKey.empty()) {
        FUZZ_CHECK(!p.presharedKey.has_value());
    } else {
        std::optional<WgKey> psk = parseKeyBase64(cfg.PresharedKey);
        FUZZ_CHECK(psk.has_value() && p.presharedKey.has_value() && *p.presharedKey == *psk);
    }
    FUZZ_CHECK(p.endpoint.has_value());
    FUZZ_CHECK(cfg.EndpointIP.has_value() && p.endpoint->addr.unmap() == cfg.EndpointIP->unmap());
    FUZZ_CHECK(p.endpoint->port == cfg.EndpointPort);
    if (cfg.PersistentKeepalive > 0) {
        FUZZ_CHECK(p.persistentKeepalive.has_value() &&
                   *p.persistentKeepalive == cfg.PersistentKeepalive);
    } else {
        FUZZ_CHECK(!p.persistentKeepalive.has_value() || *p.persistentKeepalive == 0);
    }
    FUZZ_CHECK(p.allowedIPs.size() == 1 && p.allowedIPs[0].bits == 0 &&
               p.allowedIPs[0].addr == IPAddr::v4(0, 0, 0, 0));
}

void checkSites(const Config& cfg) {
    std::unique_ptr<siteRouter> r = newSiteRouter(cfg, [](const IPAddr&) { return false; });
    FUZZ_CHECK((r != nullptr) == cfg.hasSites());
    if (!r) return;
    for (const std::string& d : cfg.AllowedDomains) {
        FUZZ_CHECK(r->matchName(d));
        FUZZ_CHECK(r->matchName(d + "."));
        FUZZ_CHECK(r->matchName(upper(d)));
        FUZZ_CHECK(r->matchName("www." + d));
    }
    for (const IPPrefix& p : cfg.AllowedCIDRs) {
        FUZZ_CHECK(r->inRanges(ip4u32(p.addr)));
        FUZZ_CHECK(r->inRanges(ip4u32(lastAddr4(p))));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Result<Config> cfg = ParseConfig(text, scriptedResolver);
    if (!cfg.ok()) return 0;
    checkUapi(*cfg);
    checkSites(*cfg);
    return 0;
}
