// The virtual KT-30872P: the chip, its carriage and optics, served over the wire protocol.
//
//   ktsim::VirtualScanner scanner(time);          // time: the shared virtual clock (SimTime)
//   int host_fd = scanner.Connect();               // a SOCK_SEQPACKET end for the driver
//   scanner.LoadTestChart();                        // or LoadDocument("page.png")
//   ... drive it ...
//   EXPECT_TRUE(scanner.Trace().FindWriteRun(0x30, {0x00, 0x17, 0x05, 0x00}));
//   scanner.OverrideReadFor(0x07, 0x20, 60000);     // command register reads 0x20 for 60 s
//   scanner.InjectFault(ktsim::Fault::Silence(scanner.TransactionCount() + 3));
//
// Thread-safe: the wire thread and test threads may call in concurrently. sim/README.md
// describes the model and its constants.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "document.h"
#include "faults.h"
#include "sim_time.h"
#include "trace.h"
#include "wire_server.h"

namespace ktsim {

class Chip;

struct ScannerConfig {
    uint64_t seed = 1;        // fixed sensor pattern and noise
    uint8_t revision = 0x03;  // register 0x69 (bits 2..0 = 3: the older chip revision)
    // Oldest transactions are dropped beyond this many stored ones (0: no trace). Identical
    // reads in a row (a polling loop) are stored once with a count.
    size_t trace_limit = 1'000'000;
    bool trace_image_data = false;  // keep the bytes of image data reads in the trace
};

// The three front-panel buttons (status bits 2, 3, 4).
enum class Button { First = 0, Second = 1, Third = 2 };

class VirtualScanner {
  public:
    explicit VirtualScanner(SimTime time, ScannerConfig config = {});
    ~VirtualScanner();
    VirtualScanner(const VirtualScanner&) = delete;
    VirtualScanner& operator=(const VirtualScanner&) = delete;

    // ---- The wire -----------------------------------------------------------------------------
    // The chip as a WireServer handler (valid while the scanner lives).
    MessageHandler Handler();
    // Serves a connected SOCK_SEQPACKET descriptor (owned from now on) on its own thread,
    // beside any earlier connections: like a device file opened by several processes, every
    // connection reaches the same chip, each answered on its own connection. A new connection
    // is served even after a Disconnect fault broke the earlier ones (the cable plugged in
    // again).
    // False when the connection cannot be served (no thread can be created for it): it is then
    // closed, `why` (when given) says why, and the other connections are served as before.
    bool Attach(int device_fd, std::string* why = nullptr);
    // The same, served with `handler` (the chip's Handler() wrapped, e.g. to tell a virtual
    // clock about every message handled).
    bool Attach(int device_fd, MessageHandler handler, std::string* why = nullptr);
    // Makes a connected pair, serves one end and returns the other for the driver (the caller
    // closes it), or -1.
    int Connect();
    // Ends every served connection.
    void Detach();
    // True while an attached connection is being served.
    bool Serving() const;
    // Connections being served now (ended ones are let go).
    size_t Connections();
    // Ends the connection whose host has sent nothing for the longest time, if that is longer
    // than `idle`; false when every connection has sent something within it.
    bool CloseIdlest(std::chrono::steady_clock::duration idle);

    // ---- The glass ----------------------------------------------------------------------------
    void LoadTestChart();
    bool LoadDocument(const std::string& path, std::string* error = nullptr);
    void SetDocument(std::shared_ptr<const Document> doc);  // null: an empty glass (lid white)
    std::shared_ptr<const Document> GetDocument() const;
    // What a perfect scan of `area` (600-dpi glass pixels) would give.
    Image GroundTruth(ScanArea area, ScanMode mode, int xres, int yres) const;

    // ---- Test controls ------------------------------------------------------------------------
    TraceView Trace() const;
    void ClearTrace();
    uint64_t TransactionCount() const;  // index the next transaction will get
    // Reads of `address` answer `value` until cleared.
    void OverrideRead(uint8_t address, uint8_t value);
    // The next reads of `address` answer these values in turn; then the chip answers again.
    void OverrideReadSequence(uint8_t address, std::vector<uint8_t> values);
    // Reads of `address` answer `value` for the next `ms` milliseconds of device time.
    void OverrideReadFor(uint8_t address, uint8_t value, uint32_t ms);
    void ClearOverride(uint8_t address);
    void Press(Button b);
    void Release(Button b);
    // Pressed now, released `ms` milliseconds of device time later.
    void PressFor(Button b, uint32_t ms);
    // Switches the scanner off and on: registers and memories cleared (the chip marker
    // included), buffer emptied, operations stopped; the carriage stays where it is.
    void PowerCycle();
    void InjectFault(const Fault& fault);
    void ClearFaults();

    // ---- Inspection ---------------------------------------------------------------------------
    // Carriage position in 1/4800-inch steps from the home stop (model::kStepsPerUnit per unit).
    int64_t CarriagePosition() const;
    // Microseconds the scanner's mechanics have run since it was made (moves and captures).
    uint64_t MechanicsUs() const;
    uint8_t Register(uint8_t address) const;                // the stored value, no side effects
    std::vector<uint8_t> Memory(int bank, int kind) const;  // kind 2 gamma, 0 dark, 1 white
    // The carriage holds of the current (or last) capture: how often the chip buffer's limit
    // stopped the carriage, and the image bytes the capture had made at the first hold.
    struct CarriageHolds {
        uint64_t count = 0;
        uint64_t first_at_bytes = UINT64_MAX;
    };
    CarriageHolds CaptureHolds() const;
    // Called with a description of every message the chip rejected (the daemon logs them).
    void OnRejected(std::function<void(const std::string&)> log);

  private:
    struct Override {
        enum Kind { Value, Sequence, Timed } kind = Value;
        uint8_t value = 0;
        std::deque<uint8_t> sequence;
        uint64_t until_us = 0;
    };
    struct Outcome {
        uint64_t charge_us = 0;
        bool idle = false;
        uint64_t idle_until = UINT64_MAX;
        int silent = -1;  // -1 unchanged, 0 answering again, 1 silent
    };
    // The request handler's steps (virtual_scanner.cpp says in what order), all under mu_.
    Reaction HandleLocked(const HostMessage& msg, std::vector<uint8_t>& reply, uint64_t now,
                          Outcome* out);
    Transaction BeginTransaction(const HostMessage& msg, uint64_t now);
    bool TakeSilence(Outcome* out);          // true: this message meets a silent chip
    uint32_t TakeShortRead(uint32_t asked);  // the bytes the chip will send of `asked`
    uint64_t ReadFromChip(uint8_t address, uint32_t count, uint64_t now,
                          std::vector<uint8_t>& reply);  // returns the wait for image data
    void ApplyWrongRegister(uint8_t address, std::vector<uint8_t>& reply);
    Reaction AnswerRead(const HostMessage& msg, std::vector<uint8_t>& reply, Transaction t,
                        uint64_t now, Outcome* out);
    bool RepeatedPoll(uint8_t address, const std::vector<uint8_t>& reply) const;
    void LetTimeRunOn(uint8_t address, uint64_t now, Outcome* out) const;
    bool OverrideFor(uint8_t address, uint64_t now, uint8_t* value, bool consume);
    void ActivateFaults(uint64_t index, uint64_t now);
    void UpdateButtons(uint64_t now);
    void Record(Transaction t);
    uint64_t Now() const;

    SimTime time_;
    ScannerConfig config_;
    mutable std::mutex mu_;
    std::unique_ptr<Chip> chip_;
    std::deque<Transaction> trace_;
    uint64_t next_index_ = 0;
    // The previous transaction, when it was a read: what a polling loop repeats.
    bool last_was_read_ = false;
    uint8_t last_read_address_ = 0;
    std::vector<uint8_t> last_reply_;
    std::map<uint8_t, Override> overrides_;
    std::vector<Fault> pending_;  // not yet active
    std::vector<Fault> active_;
    bool disconnected_ = false;
    bool silent_ = false;
    uint8_t buttons_ = 0;
    uint64_t release_at_[3] = {UINT64_MAX, UINT64_MAX, UINT64_MAX};
    std::function<void(const std::string&)> log_;
    // Last: stopped first on destruction, before the state it uses.
    mutable std::mutex server_mu_;
    std::vector<std::unique_ptr<WireServer>> servers_;
};

}  // namespace ktsim
