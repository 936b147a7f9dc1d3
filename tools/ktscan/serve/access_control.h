// Who the server answers: clients on loopback, on link-local addresses and on the host's own
// subnets, and those in the networks given with --allow-from. Everyone else gets 403.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ktscan_serve {

// A network: an IPv6 address (IPv4 as ::ffff:a.b.c.d) and a prefix length over 128 bits.
struct Network {
    std::array<uint8_t, 16> address{};
    int prefix = 0;
    bool Contains(const std::array<uint8_t, 16>& a) const;
};

// "192.168.1.0/24", "2001:db8::/32", or a single address; false when it is none of these.
bool ParseNetwork(const std::string& text, Network* out);
// A numeric address as the HTTP library gives it; false when it is not one.
bool ParseAddress(const std::string& text, std::array<uint8_t, 16>* out);

class AccessControl {
  public:
    explicit AccessControl(std::vector<Network> allowed) : allowed_(std::move(allowed)) {}
    bool Allows(const std::string& remote_address);

  private:
    // The host's own subnets, looked up again now and then (interfaces come and go).
    std::vector<Network> OwnSubnets();
    std::vector<Network> allowed_;
    std::mutex mu_;
    std::vector<Network> own_;
    std::chrono::steady_clock::time_point own_at_{};
};

}  // namespace ktscan_serve
