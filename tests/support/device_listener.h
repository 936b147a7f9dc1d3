// A listening SOCK_SEQPACKET socket at a temporary path (on Windows a message-mode named pipe)
// that serves each connection with a WireServer, the way the virtual scanner daemon does, so
// tests open it with FindScannerEx.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/wire_server.h"

namespace kt::test {

class DeviceListener {
  public:
    explicit DeviceListener(ktsim::MessageHandler handler);
    ~DeviceListener();
    DeviceListener(const DeviceListener&) = delete;
    DeviceListener& operator=(const DeviceListener&) = delete;

    const std::string& Path() const { return path_; }
    // Until the current connection has handled everything sent so far.
    void WaitIdle();
    bool SendUnsolicited(const std::vector<uint8_t>& bytes);
    // Ends the current connection, if any (the host sees the peer close).
    void DropConnection();

  private:
    void AcceptLoop();
    std::string path_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
#ifdef _WIN32
    void* connected_ = nullptr;  // event of the waiting pipe instance, signalled by a client
#endif
    ktsim::MessageHandler handler_;
    std::mutex mutex_;
    std::unique_ptr<ktsim::WireServer> server_;
    std::thread thread_;
};

}  // namespace kt::test
