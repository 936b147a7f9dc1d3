/*
 * Decides whether a client is answered by bringing addresses and networks into one 16-byte form
 * and comparing leading bits. ParseAddress and Mapped place IPv4 under ::ffff:, so
 * Network::Contains needs no case per family. Allows tries the fixed local ranges, then the
 * configured networks, then the subnets of the host's interfaces, and refuses when none match.
 * Those subnets are cached in own_ under mu_, so a burst of requests does not query the interfaces
 * again and again.
 */
#include "access_control.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace ktscan_serve {
namespace {

std::array<uint8_t, 16> Mapped(const in_addr& a) {
    std::array<uint8_t, 16> out{};
    out[10] = out[11] = 0xFF;
    std::memcpy(&out[12], &a, 4);
    return out;
}

bool IsMapped(const std::array<uint8_t, 16>& a) {
    for (int i = 0; i < 10; ++i)
        if (a[i] != 0) return false;
    return a[10] == 0xFF && a[11] == 0xFF;
}

int PrefixOf(const uint8_t* mask, int bytes) {
    int n = 0;
    for (int i = 0; i < bytes; ++i)
        for (int b = 7; b >= 0; --b) {
            if (!((mask[i] >> b) & 1)) return n;
            ++n;
        }
    return n;
}

// Loopback and link-local, in both families.
const std::vector<Network>& Local() {
    static const std::vector<Network> kLocal = [] {
        std::vector<Network> v;
        for (const char* n : {"127.0.0.0/8", "::1/128", "169.254.0.0/16", "fe80::/10"}) {
            Network net;
            ParseNetwork(n, &net);
            v.push_back(net);
        }
        return v;
    }();
    return kLocal;
}

}  // namespace

bool Network::Contains(const std::array<uint8_t, 16>& a) const {
    for (int bit = 0; bit < prefix; ++bit) {
        const uint8_t m = static_cast<uint8_t>(0x80u >> (bit % 8));
        if ((a[bit / 8] & m) != (address[bit / 8] & m)) return false;
    }
    return true;
}

bool ParseAddress(const std::string& text, std::array<uint8_t, 16>* out) {
    in_addr v4;
    in6_addr v6;
    std::string t = text;
    if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
    const size_t zone = t.find('%');  // fe80::1%eth0
    if (zone != std::string::npos) t = t.substr(0, zone);
    if (inet_pton(AF_INET, t.c_str(), &v4) == 1) {
        *out = Mapped(v4);
        return true;
    }
    if (inet_pton(AF_INET6, t.c_str(), &v6) == 1) {
        std::memcpy(out->data(), &v6, 16);
        return true;
    }
    return false;
}

bool ParseNetwork(const std::string& text, Network* out) {
    const size_t slash = text.find('/');
    Network n;
    if (!ParseAddress(text.substr(0, slash), &n.address)) return false;
    // A mapped address written with colons keeps its prefix counted over 128 bits; dotted text
    // takes 0 to 32.
    const bool v4 = IsMapped(n.address) && text.find(':') == std::string::npos;
    const int max = v4 ? 32 : 128;
    int prefix = max;
    if (slash != std::string::npos) {
        const std::string p = text.substr(slash + 1);
        // At most three digits, so the sum below cannot overflow an int.
        if (p.empty() || p.size() > 3) return false;
        prefix = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return false;
            prefix = prefix * 10 + (c - '0');
        }
        if (prefix > max) return false;
    }
    n.prefix = v4 ? prefix + 96 : prefix;
    *out = n;
    return true;
}

std::vector<Network> AccessControl::OwnSubnets() {
    std::vector<Network> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface can be listed without an address, so this test must come before sa_family
        // is read.
        if (!i->ifa_addr || !i->ifa_netmask) continue;
        Network n;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            const auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
            n.address = Mapped(a->sin_addr);
            n.prefix = 96 + PrefixOf(reinterpret_cast<const uint8_t*>(&m->sin_addr), 4);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            const auto* m = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
            std::memcpy(n.address.data(), &a->sin6_addr, 16);
            n.prefix = PrefixOf(reinterpret_cast<const uint8_t*>(&m->sin6_addr), 16);
        } else {
            continue;
        }
        out.push_back(n);
    }
    freeifaddrs(list);
    return out;
}

bool AccessControl::Allows(const std::string& remote_address) {
    std::array<uint8_t, 16> a;
    if (!ParseAddress(remote_address, &a)) return false;
    for (const Network& n : Local())
        if (n.Contains(a)) return true;
    for (const Network& n : allowed_)
        if (n.Contains(a)) return true;
    // Guards own_ and own_at_, which are rewritten here; allowed_ is not changed after
    // construction and is read without the lock.
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (now - own_at_ > std::chrono::seconds(5)) {
        own_ = OwnSubnets();
        own_at_ = now;
    }
    for (const Network& n : own_)
        if (n.Contains(a)) return true;
    return false;
}

}  // namespace ktscan_serve
