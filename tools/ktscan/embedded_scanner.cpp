#include "embedded_scanner.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "embedded_timing.h"
#include "sim/faults.h"
#include "sim/virtual_scanner.h"

namespace ktscan_cli {

std::unique_ptr<EmbeddedScanner> EmbeddedScanner::Start(const DeviceOptions& options,
                                                        std::string* error) {
    std::unique_ptr<EmbeddedScanner> self(new EmbeddedScanner());
    // No trace: nobody reads it here, and a page's polls would fill it.
    ktsim::ScannerConfig config;
    config.trace_limit = 0;
    EmbeddedTiming timing = EmbeddedScannerTiming();
    self->serve_ = std::move(timing.serve);
    self->scanner_ = std::make_unique<ktsim::VirtualScanner>(std::move(timing.time), config);
    if (options.document.empty()) {
        self->scanner_->LoadTestChart();
    } else {
        std::string why;
        if (!self->scanner_->LoadDocument(options.document, &why)) {
            *error = "--document " + options.document + ": " + why;
            return nullptr;
        }
    }
    if (!self->Listen(error)) return nullptr;
    // A thread that cannot be created (a process or memory limit) ends this run with the reason.
    try {
        self->acceptor_ = std::thread([s = self.get()] { s->AcceptLoop(); });
        if (!options.sim_press.empty()) {
            int button = 1;
            double seconds = 0;
            std::sscanf(options.sim_press.c_str(), "%d@%lf", &button, &seconds);
            self->presser_ =
                std::thread([s = self.get(), button, seconds] { s->PressLoop(button, seconds); });
        }
    } catch (const std::system_error& e) {
        *error = std::string("no thread can be created for it: ") + e.what();
        return nullptr;
    }
    return self;
}

EmbeddedScanner::~EmbeddedScanner() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (presser_.joinable()) presser_.join();
    if (acceptor_.joinable()) acceptor_.join();
    if (scanner_) scanner_->Detach();
    CloseListener();
}

void EmbeddedScanner::Disconnect() { scanner_->InjectFault(ktsim::Fault::Disconnect()); }

void EmbeddedScanner::PressLoop(int button, double seconds) {
    // Buttons count from 1 on the command line and from 0 in the enum.
    const auto b = static_cast<ktsim::Button>(button - 1);
    std::unique_lock<std::mutex> lock(mu_);
    // Pressed at `seconds` and then every few seconds, held one second each time, so that a
    // batch waiting for the button gets one press per page.
    auto wait = std::chrono::duration<double>(seconds);
    // wait_for returns true only once stop_ is set, so a timeout is the normal way into the body.
    // With seconds = 5 the button goes down at 5, up at 6 and down again at 9.
    while (!cv_.wait_for(lock, wait, [this] { return stop_.load(); })) {
        scanner_->Press(b);
        if (cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_.load(); })) break;
        scanner_->Release(b);
        wait = std::chrono::duration<double>(3.0);
    }
}

}  // namespace ktscan_cli
