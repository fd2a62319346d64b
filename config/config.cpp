#include "config/config.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/console.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/system.h"

namespace quellmark {

namespace {

// A decimal integer with an optional sign that fits an int; anything else does not parse.
std::optional<int> parseInt(std::string_view s) {
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    long long v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
    }
    if (neg) v = -v;
    if (v > INT_MAX || v < INT_MIN) return std::nullopt;
    return static_cast<int>(v);
}

// Go's host:port splitter, with its error texts ("address X: missing port in address").
Error splitHostPort(std::string_view hp, std::string& host, std::string& port) {
    auto fail = [&](const char* why) {
        return errorf("address %.*s: %s", static_cast<int>(hp.size()), hp.data(), why);
    };
    size_t i = hp.rfind(':');
    if (i == std::string_view::npos) return fail("missing port in address");
    size_t j = 0, k = 0;
    if (!hp.empty() && hp[0] == '[') {
        size_t end = hp.find(']');
        if (end == std::string_view::npos) return fail("missing ']' in address");
        if (end + 1 == hp.size()) return fail("missing port in address");
        if (end + 1 != i) {
            if (hp[end + 1] == ':') return fail("too many colons in address");
            return fail("missing port in address");
        }
        host = std::string(hp.substr(1, end - 1));
        j = 1, k = end + 1;
    } else {
        host = std::string(hp.substr(0, i));
        if (host.find(':') != std::string::npos) return fail("too many colons in address");
    }
    if (hp.substr(j).find('[') != std::string_view::npos) {
        return fail("unexpected '[' in address");
    }
    if (hp.substr(k).find(']') != std::string_view::npos) {
        return fail("unexpected ']' in address");
    }
    port = std::string(hp.substr(i + 1));
    return Error();
}

void wipe(std::string& s) {
    if (!s.empty()) sodium_memzero(s.data(), s.size());
}

}  // namespace

bool overlapsBypass(const IPPrefix& p) {
    IPPrefix m = p.masked();
    if (!m.addr.is4()) return false;
    uint32_t first = m.addr.u32();
    uint32_t mask = ipv4Mask(m.bits);
    for (const bypassRange& b : bypassRanges) {
        // One range holds the other's first address.
        if ((first & b.mask()) == b.first || (b.first & mask) == first) return true;
    }
    return false;
}

IPAddr lastAddr4(const IPPrefix& p) {
    uint32_t a = p.addr.u32();
    if (p.bits < 32) a |= 0xffffffffu >> p.bits;
    return IPAddr::v4(a);
}

std::vector<std::string> splitList(std::string_view val) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= val.size()) {
        size_t j = val.find_first_of(", \t", i);
        if (j == std::string_view::npos) j = val.size();
        std::string_view piece = trimSpace(val.substr(i, j - i));
        if (!piece.empty()) out.emplace_back(piece);
        i = j + 1;
    }
    return out;
}

std::vector<std::string> normalizeApps(std::string_view val) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= val.size()) {
        size_t j = val.find(',', i);
        if (j == std::string_view::npos) j = val.size();
        std::string name(trimSpace(lowerCase(val.substr(i, j - i))));
        i = j + 1;
        if (name.empty()) continue;
        size_t sep = name.find_last_of("\\/");
        if (sep != std::string::npos) name = name.substr(sep + 1);
        out.push_back(std::move(name));
    }
    return out;
}

bool validDomain(std::string_view d) {
    if (d.empty() || d.size() > 253) return false;
    size_t labels = 0;
    std::string_view last;
    size_t i = 0;
    while (i <= d.size()) {
        size_t j = d.find('.', i);
        if (j == std::string_view::npos) j = d.size();
        std::string_view l = d.substr(i, j - i);
        if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
        for (char c : l) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return false;
        }
        ++labels;
        last = l;
        i = j + 1;
    }
    if (labels < 2) return false;
    return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> normalizeDomains(std::string_view val) {
    std::vector<std::string> out;
    for (const std::string& item : splitList(val)) {
        if (out.size() >= maxAllowedDomains) break;
        std::string d = lowerCase(item);
        if (d.compare(0, 2, "*.") == 0) d.erase(0, 2);
        size_t a = d.find_first_not_of('.');
        if (a == std::string::npos) continue;
        d = d.substr(a, d.find_last_not_of('.') - a + 1);
        if (!validDomain(d) || std::find(out.begin(), out.end(), d) != out.end()) continue;
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<IPPrefix> parseSiteCIDRs(std::string_view val) {
    std::vector<IPPrefix> out;
    for (const std::string& item : splitList(val)) {
        if (out.size() >= maxAllowedCIDRs) break;
        std::optional<IPPrefix> p;
        if (item.find('/') != std::string::npos) {
            p = parsePrefix(item);
        } else if (auto a = parseAddr(item)) {
            p = IPPrefix{*a, static_cast<int>(a->size()) * 8};
        }
        if (!p) continue;
        IPPrefix m = p->masked();
        if (!m.addr.is4() || m.bits < 8) continue;
        if (overlapsBypass(m)) continue;
        if (std::find(out.begin(), out.end(), m) != out.end()) continue;
        out.push_back(m);
    }
    return out;
}

std::optional<IPAddr> parseIPorCIDR(std::string_view item) {
    item = trimSpace(item);
    if (item.empty()) return std::nullopt;
    if (item.find('/') == std::string_view::npos) return parseAddr(item);
    auto p = parsePrefix(item);
    if (!p) return std::nullopt;
    return p->addr;
}

std::optional<IPAddr> firstIPv4(std::string_view val) {
    for (const std::string& item : splitList(val)) {
        auto a = parseIPorCIDR(item);
        if (a && a->hasV4()) return a->unmap();
    }
    return std::nullopt;
}

std::optional<IPAddr> firstIPv6(std::string_view val) {
    for (const std::string& item : splitList(val)) {
        auto a = parseIPorCIDR(item);
        if (a && !a->hasV4()) return a;
    }
    return std::nullopt;
}

std::optional<bool> parseSwitch(std::string_view val) {
    std::string v = lowerCase(val);
    if (v == "true" || v == "yes" || v == "1" || v == "on") return true;
    if (v == "false" || v == "no" || v == "0" || v == "off") return false;
    return std::nullopt;
}

namespace {

// The leak switches. A switch is a promise: a value that is none, a key that nearly names one,
// and one outside the Interface section end the parse rather than leave it off.
struct SwitchKey {
    const char* key;   // lower-cased
    const char* name;  // as documented
    bool Config::*field;
};
constexpr SwitchKey switchKeys[] = {
    {"blockipv6", "BlockIPv6", &Config::BlockIPv6},
    {"killswitch", "KillSwitch", &Config::KillSwitch},
};

// The fewest insertions, deletions, substitutions and swaps of neighbours that turn a into b.
size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The switch a lower-cased key names, exactly (near false) or within two edits (near true).
const SwitchKey* switchNamed(std::string_view key, bool near) {
    for (const SwitchKey& s : switchKeys) {
        if (near ? editDistance(key, s.key) <= 2 : key == s.key) return &s;
    }
    return nullptr;
}

}  // namespace

bool containsFold(const std::vector<std::string>& list, std::string_view v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

Result<std::string> keyBase64ToHex(std::string_view b64) {
    b64 = trimSpace(b64);
    if (sodium_init() < 0) return errorf("crypto library unavailable");
    // Room for everything the text can decode to, so a text that is valid base64 but too long is
    // reported by its length rather than as a decoding failure.
    std::vector<unsigned char> buf(b64.size() / 4 * 3 + 3);
    unsigned char* key = buf.data();
    size_t len = 0;
    const char* end = nullptr;
    int rc = sodium_base642bin(key, buf.size(), b64.data(), b64.size(), nullptr, &len, &end,
                               sodium_base64_VARIANT_ORIGINAL);
    if (rc != 0 || end != b64.data() + b64.size()) {
        // Name the first input byte that cannot be part of a valid encoding: the decoder stops
        // there; a text cut short is reported at the start of its incomplete group of four.
        size_t pos = end != nullptr ? static_cast<size_t>(end - b64.data()) : 0;
        if (pos >= b64.size()) pos = b64.size() - b64.size() % 4;
        if (pos == b64.size() && pos >= 4) pos -= 4;
        sodium_memzero(key, buf.size());
        return errorf("illegal base64 data at input byte %zu", pos);
    }
    if (len != 32) {
        sodium_memzero(key, buf.size());
        return errorf("expected 32-byte key, got %zu bytes", len);
    }
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, key, 32);
    sodium_memzero(key, buf.size());
    std::string out(hex, 64);
    sodium_memzero(hex, sizeof hex);
    return out;
}

const char* modeName(SplitMode m) {
    switch (m) {
        case ModeAllowlist:
            return "allowlist";
        case ModeBlocklist:
            return "blocklist";
        case ModeAll:
            return "all";
    }
    return "all";
}

Config::~Config() {
    wipe(PrivateKey);
    wipe(PresharedKey);
}

Error Config::finalize(const HostResolver& resolve) {
    if (!Address) return errorf("config missing Interface Address");
    if (PrivateKey.empty()) return errorf("config missing Interface PrivateKey");
    if (PublicKey.empty()) return errorf("config missing Peer PublicKey");
    if (Endpoint.empty()) return errorf("config missing Peer Endpoint");
    if (Address6 && MTU < minIPv6MTU) {
        logf("warning: MTU: %d is below %d, IPv6 is not carried", MTU, minIPv6MTU);
        Address6.reset();
    }

    std::string host, port;
    if (Error e = splitHostPort(Endpoint, host, port)) {
        return wrapf(e, "invalid Endpoint %s", goQuote(Endpoint).c_str());
    }
    EndpointPort = parseInt(port).value_or(0);

    if (auto lit = parseAddr(host)) {
        EndpointIP = lit->plain();
        return Error();
    }
    Result<std::vector<IPAddr>> addrs = resolve(host);
    if (!addrs.ok()) {
        return wrapf(addrs.error(), "cannot resolve endpoint host %s", goQuote(host).c_str());
    }
    if (addrs->empty()) {
        return errorf("cannot resolve endpoint host %s: no such host", goQuote(host).c_str());
    }
    // IPv4 first; an IPv6-only name serves when the tunnel carries IPv6.
    for (const IPAddr& a : *addrs) {
        if (a.hasV4()) {
            EndpointIP = a.unmap();
            Endpoint = EndpointIP->str() + ":" + port;
            EndpointHost = host;
            return Error();
        }
    }
    if (carriesIPv6()) {
        EndpointIP = addrs->front();
        Endpoint = "[" + EndpointIP->str() + "]:" + port;
        EndpointHost = host;
        return Error();
    }
    return errorf("endpoint host %s has no IPv4 address", goQuote(host).c_str());
}

std::vector<IPAddr> Config::dnsServers(int family) const {
    std::vector<IPAddr> out;
    for (const std::string& d : DNS) {
        auto a = parseAddr(d);
        if (!a) continue;
        if (family == 4 && a->hasV4()) out.push_back(a->unmap());
        if (family == 6 && !a->hasV4()) out.push_back(*a);
    }
    return out;
}

SplitMode Config::Mode() const {
    if (!AllowedApps.empty()) return ModeAllowlist;
    if (!DisallowedApps.empty()) return ModeBlocklist;
    return ModeAll;
}

bool Config::hasSites() const {
    return !AllowedDomains.empty() || !AllowedCIDRs.empty();
}

bool Config::ShouldTunnelApp(std::string_view exe) const {
    std::string name = lowerCase(exe);
    switch (Mode()) {
        case ModeAllowlist:
            return containsFold(AllowedApps, name);
        case ModeBlocklist:
            return !containsFold(DisallowedApps, name);
        case ModeAll:
            return true;
    }
    return true;
}

bool Config::shouldTunnel(std::string_view exe) const {
    if (exe.empty()) return Mode() == ModeBlocklist;
    return ShouldTunnelApp(exe);
}

Result<std::string> Config::uapiConfig() const {
    Result<std::string> priv = keyBase64ToHex(PrivateKey);
    if (!priv.ok()) return wrapf(priv.error(), "bad PrivateKey");
    Result<std::string> pub = keyBase64ToHex(PublicKey);
    if (!pub.ok()) {
        wipe(priv.value());
        return wrapf(pub.error(), "bad PublicKey");
    }
    std::string out;
    out.reserve(512);
    out += "private_key=" + *priv + "\n";
    wipe(priv.value());
    out += "listen_port=0\n";
    out += "replace_peers=true\n";
    out += "public_key=" + *pub + "\n";
    out += "endpoint=" + Endpoint + "\n";
    if (!PresharedKey.empty()) {
        Result<std::string> psk = keyBase64ToHex(PresharedKey);
        if (!psk.ok()) {
            wipe(out);
            return wrapf(psk.error(), "bad PresharedKey");
        }
        out += "preshared_key=" + *psk + "\n";
        wipe(psk.value());
    }
    if (PersistentKeepalive > 0) {
        out += strprintf("persistent_keepalive_interval=%d\n", PersistentKeepalive);
    }
    out += "allowed_ip=0.0.0.0/0\n";
    if (carriesIPv6()) out += "allowed_ip=::/0\n";
    return out;
}

namespace {

// A leak switch's line, or a near miss of one: a switch is a promise, so any mistake in it ends
// the start. Nothing when the key is neither.
std::optional<Error> readSwitch(Config& c, const std::string& section, const std::string& key,
                                std::string_view written, std::string_view val, int lineNo) {
    if (const SwitchKey* sw = switchNamed(key, false)) {
        if (section != "interface") {
            return errorf("config line %d: %s belongs in the [Interface] section", lineNo,
                          sw->name);
        }
        std::optional<bool> on = parseSwitch(val);
        if (!on) {
            return errorf("config line %d: %s: expected true or false, got %s", lineNo, sw->name,
                          goQuote(val).c_str());
        }
        c.*(sw->field) = *on;
        return Error();
    }
    if (const SwitchKey* sw = switchNamed(key, true)) {
        return errorf("config line %d: unknown key %s (did you mean %s?)", lineNo,
                      goQuote(written).c_str(), sw->name);
    }
    return std::nullopt;
}

// The prefix length written with the first IPv6 entry; 128 when it has none.
int firstIPv6Bits(std::string_view val) {
    for (const std::string& item : splitList(val)) {
        auto a = parseIPorCIDR(item);
        if (!a || a->hasV4()) continue;
        auto p = parsePrefix(item);
        return p ? p->bits : 128;
    }
    return 128;
}

void readInterfaceKey(Config& c, const std::string& key, std::string_view val) {
    if (key == "privatekey") {
        wipe(c.PrivateKey);
        c.PrivateKey = std::string(val);
    } else if (key == "address") {
        if (auto a = firstIPv4(val)) c.Address = a;
        if (auto a = firstIPv6(val)) {
            c.Address6 = a;
            c.Address6Bits = firstIPv6Bits(val);
        }
    } else if (key == "dns") {
        c.DNS = splitList(val);
    } else if (key == "mtu") {
        if (auto v = parseInt(val)) {
            if (*v >= minTunnelMTU && *v <= maxTunnelMTU) {
                c.MTU = *v;
            } else {
                logf("warning: MTU: %d is outside %d to %d, ignored", *v, minTunnelMTU,
                     maxTunnelMTU);
            }
        }
    }
}

void readPeerKey(Config& c, const std::string& key, std::string_view val) {
    if (key == "publickey") {
        c.PublicKey = std::string(val);
    } else if (key == "presharedkey") {
        wipe(c.PresharedKey);
        c.PresharedKey = std::string(val);
    } else if (key == "endpoint") {
        c.Endpoint = std::string(val);
    } else if (key == "persistentkeepalive") {
        if (auto v = parseInt(val)) c.PersistentKeepalive = *v;
    } else if (key == "allowedapps") {
        c.AllowedApps = normalizeApps(val);
    } else if (key == "disallowedapps") {
        c.DisallowedApps = normalizeApps(val);
    } else if (key == "disallowedips") {
        for (const std::string& item : splitList(val)) {
            if (auto a = parseIPorCIDR(item)) c.DisallowedIPs.push_back(*a);
        }
    } else if (key == "alloweddomains") {
        c.AllowedDomains = normalizeDomains(val);
    } else if (key == "allowedcidrs") {
        c.AllowedCIDRs = parseSiteCIDRs(val);
    }
}

}  // namespace

Result<Config> ParseConfig(std::string_view text, const HostResolver& resolve) {
    Config c;
    std::string section;
    size_t i = 0;
    int lineNo = 0;
    while (i <= text.size()) {
        lineNo++;
        size_t j = text.find('\n', i);
        if (j == std::string_view::npos) j = text.size();
        std::string_view line = text.substr(i, j - i);
        i = j + 1;
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trimSpace(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            size_t a = line.find_first_not_of("[]");
            section = a == std::string_view::npos
                          ? std::string()
                          : lowerCase(line.substr(a, line.find_last_not_of("[]") - a + 1));
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view written = trimSpace(line.substr(0, eq));
        std::string key = lowerCase(written);
        std::string_view val = trimSpace(line.substr(eq + 1));

        if (std::optional<Error> e = readSwitch(c, section, key, written, val, lineNo)) {
            if (*e) return *e;
            continue;
        }
        if (section == "interface") {
            readInterfaceKey(c, key, val);
        } else if (section == "peer") {
            readPeerKey(c, key, val);
        }
    }
    if (Error e = c.finalize(resolve)) return e;
    return c;
}

Result<Config> ParseConfigFile(const std::string& path, SystemApi& sys) {
    Result<std::string> text = sys.readFile(path);
    if (!text.ok()) return wrapf(text.error(), "cannot read config");
    Result<Config> c =
        ParseConfig(*text, [&](const std::string& host) { return sys.resolveHost(host); });
    wipe(text.value());
    return c;
}

}  // namespace quellmark
