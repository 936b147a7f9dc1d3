// The server's DNS-SD advertisement through the system's avahi daemon: _uscan._tcp (and
// _uscans._tcp with TLS) with the TXT keys eSCL clients read. A name already taken on the
// network gets the next free one ("Name #2"); without a daemon the server still serves and
// says once that it is not advertised; a daemon that comes later is used then.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ktscan_serve {

struct Advertisement {
    std::string name;  // the service name people see
    int port = 0;      // plain HTTP
    int tls_port = 0;  // 0: no HTTPS
    // TXT records without the URL keys, in order ("txtvers=1" first); adminurl and
    // representation are added with the host's mDNS name.
    std::vector<std::string> txt;
    std::string admin_path = "/";
    std::string icon_path = "/eSCL/icon.png";
};

class MdnsAdvert {
  public:
    // Starts advertising in the background; null only when avahi's client cannot be set up at
    // all (said on standard error).
    static std::unique_ptr<MdnsAdvert> Start(const Advertisement& ad);
    ~MdnsAdvert();
    MdnsAdvert(const MdnsAdvert&) = delete;
    MdnsAdvert& operator=(const MdnsAdvert&) = delete;

    struct State;

  private:
    MdnsAdvert() = default;
    std::unique_ptr<State> state_;
};

}  // namespace ktscan_serve
