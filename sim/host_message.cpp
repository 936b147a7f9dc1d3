// The wire format of one host message; the transports (wire_server.cpp on POSIX,
// win32/wire_server.cpp on Windows) hand every message they receive to this parser.
#include "wire_server.h"

#include <algorithm>

namespace ktsim {

// Splits a message into its header (command, register address, two-byte count) and data. `valid`
// is set only after all checks pass; a refused message carries the reason in `error` and may
// already have other fields filled in. For example, 00 10 00 02 AA BB is a write to address 0x10
// with two data bytes.
HostMessage ParseHostMessage(std::span<const uint8_t> bytes) {
    HostMessage m;
    if (bytes.size() < 4) {
        m.error = "message shorter than its 4-byte header";
        return m;
    }
    m.address = bytes[1];
    // The high byte comes first: 01 2C gives 300.
    m.count = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
    if (bytes[0] == 0x00) {
        m.command = HostCommand::Write;
        if (m.count == 0 || m.count > 60) {
            m.error = "write packet count outside 1..60";
            return m;
        }
        // An exact match also guarantees that the subspan below stays within the message.
        if (bytes.size() != 4u + m.count) {
            m.error = "write packet length differs from its count";
            return m;
        }
        m.data = bytes.subspan(4, m.count);
    } else if (bytes[0] == 0x01) {
        m.command = HostCommand::Read;
        if (bytes.size() != 4) {
            m.error = "read request longer than 4 bytes";
            return m;
        }
        if (m.count == 0) {
            m.error = "read request for 0 bytes";
            return m;
        }
    } else {
        m.error = "unknown command byte";
        return m;
    }
    m.valid = true;
    return m;
}

// The reply has a fixed size: a longer reason is cut to kRefusalSize - 1 bytes, so at least one
// zero byte ends the text.
std::vector<uint8_t> RefusalMessage(const std::string& why) {
    std::vector<uint8_t> m(kRefusalSize, 0);
    std::copy_n(why.begin(), std::min(why.size(), kRefusalSize - 1), m.begin());
    return m;
}

}  // namespace ktsim
