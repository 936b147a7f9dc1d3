// The virtual scanner inside this process: served on a Unix socket in a private directory, so
// the driver opens it by path exactly as it opens the ktscan-sim daemon.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "options.h"
#include "private_dir.h"
#include "sim/wire_server.h"

namespace ktsim {
class VirtualScanner;
}

namespace ktscan_cli {

class EmbeddedScanner {
  public:
    ~EmbeddedScanner();
    EmbeddedScanner(const EmbeddedScanner&) = delete;
    EmbeddedScanner& operator=(const EmbeddedScanner&) = delete;

    // Loads the document (or the test chart), listens and serves. Null with the reason in
    // `error` on failure.
    static std::unique_ptr<EmbeddedScanner> Start(const DeviceOptions& options, std::string* error);
    const std::string& SocketPath() const { return socket_path_; }
    // Breaks the link now, as an unplugged cable would.
    void Disconnect();

  private:
    EmbeddedScanner() = default;
    void AcceptLoop();
    void PressLoop(int button, double seconds);

    ScratchDir dir_;
    std::string socket_path_;
    int listen_fd_ = -1;
    std::function<ktsim::MessageHandler(ktsim::MessageHandler)> serve_;
    std::unique_ptr<ktsim::VirtualScanner> scanner_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread acceptor_;
    std::thread presser_;
};

}  // namespace ktscan_cli
