// The scanner's side of the USB pipe: one host message per transfer. A write packet is
// 00 addr nH nL + n data bytes (1..60); a read request is 01 addr nH nL (n 1..65535), answered
// with one message of at most n bytes. Parsing lives here only; every device model (the
// virtual scanner, the scripted test device) is served by WireServer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace ktsim {

enum class HostCommand : uint8_t { Write = 0x00, Read = 0x01 };

struct HostMessage {
    bool valid = false;
    HostCommand command = HostCommand::Write;
    uint8_t address = 0;
    uint16_t count = 0;             // data bytes of a write, bytes asked for by a read
    std::span<const uint8_t> data;  // the data of a write packet
    const char* error = nullptr;    // why an invalid message was rejected
};

// Splits one received message; never reads past `bytes`.
HostMessage ParseHostMessage(std::span<const uint8_t> bytes);

// A connection that cannot be served gets this one message before it is closed: the reason in
// text, then zeros up to kRefusalSize bytes. An answer is never longer than its read request
// asked (at most 65535 bytes), so the host can never take a refusal for the chip's data.
constexpr size_t kRefusalSize = 65536;
std::vector<uint8_t> RefusalMessage(const std::string& why);

// What the device does after a message.
enum class Reaction {
    Continue,     // nothing to send (writes), or send `reply` (reads)
    NoAnswer,     // a read request that is never answered (the link's read time-out fires)
    StopReading,  // stop taking messages until the connection ends (the write time-out fires)
    Close,        // close the connection
};

// Called on the server thread for every message, valid or not. For a valid read request the
// handler fills `reply` (its size is what the host receives, at most msg.count).
using MessageHandler = std::function<Reaction(const HostMessage& msg, std::vector<uint8_t>& reply)>;

// Serves one connection (a connected SOCK_SEQPACKET descriptor, on Windows the handle of a
// connected message-mode pipe, owned from now on) on a thread until the peer closes, the handler
// asks to close, or Stop() is called. When no thread can be created (a process or memory limit),
// the server is finished at once and Failure() says why; the connection is closed with it.
class WireServer {
  public:
    WireServer(int fd, MessageHandler handler);
    ~WireServer();
    WireServer(const WireServer&) = delete;
    WireServer& operator=(const WireServer&) = delete;

    void Stop();  // ends the thread; the descriptor is closed with the server
    bool Finished() const { return finished_.load(std::memory_order_acquire); }
    // Why the server never ran (no thread could be created); empty when it runs.
    const std::string& Failure() const { return failure_; }
    // Until every message the host has sent so far has been handled (host writes do not wait
    // for the device, so a test calls this before looking at what arrived).
    void WaitIdle();
    // Sends a message the host did not ask for (a late answer, in tests). False if it failed.
    bool SendUnsolicited(const std::vector<uint8_t>& bytes);
    // Before it sleeps for the next message, the thread looks for one for up to `us`
    // microseconds, giving way to other threads meanwhile (an in-process host on virtual time
    // sends the next message within microseconds; sleeping and being woken costs more).
    void LookBeforeSleeping(uint32_t us) { look_us_.store(us, std::memory_order_relaxed); }
    // When the host last sent a message (when the connection was made, before its first).
    std::chrono::steady_clock::time_point LastMessage() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(last_message_.load(std::memory_order_relaxed)));
    }

  private:
    void Run();
    uint32_t look_rest_ = 0, look_next_rest_ = 0;  // the server thread's own
    int fd_;
    int stop_fd_;
    MessageHandler handler_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> handling_{false};
    std::atomic<uint32_t> look_us_{0};
    std::atomic<std::chrono::steady_clock::rep> last_message_{
        std::chrono::steady_clock::now().time_since_epoch().count()};
    std::string failure_;
    std::thread thread_;
};

// Makes a connected SOCK_SEQPACKET pair: [0] for the host, [1] for the device. Returns false on
// failure (always on Windows, where the host reaches the device by a pipe name).
bool MakeSeqPacketPair(int fds[2]);

}  // namespace ktsim
