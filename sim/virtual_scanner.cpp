/*
 * Answers a host's register reads and writes on behalf of a simulated chip, mixing in injected
 * faults and forced values, and keeps a trace of what passed. Each connection has a wire server
 * that hands its messages to a handler; the one made by Handler() runs HandleLocked under mu_ and,
 * once the lock is released, reports the cost of the exchange to the clock. The controls and
 * inspection calls that touch the chip or the trace take the same lock, so they fall between
 * messages. Connections sit under server_mu_, and Attach takes mu_ while holding it, so the order
 * is server_mu_ first.
 */
#include "virtual_scanner.h"

#include <algorithm>
#include <cmath>

#include "chip.h"
#include "model_constants.h"
#include "registers.h"
#include "row_document.h"

namespace ktsim {

namespace {
// The registers on which a repeated poll may let time run on; repeated reads of other addresses
// only cost their bus time.
bool IsStatusRegister(uint8_t a) {
    return a == reg::kFillLevel || a == reg::kStatus || a == reg::kMemorySelect ||
           a == reg::kCommand;
}
// A read costs two messages, request and reply, and a write one. The byte time is rounded once
// over the whole packet, so fractions of a microsecond per byte are not lost.
uint64_t BusUs(bool read, size_t bytes) {
    return (read ? 2 : 1) * model::kMessageUs +
           static_cast<uint64_t>(std::llround(bytes * model::kByteUs));
}
}  // namespace

VirtualScanner::VirtualScanner(SimTime time, ScannerConfig config)
    : time_(std::move(time)),
      config_(config),
      chip_(std::make_unique<Chip>(config.seed, config.revision)) {}

// Handlers hold a pointer to this object, so the servers must go before the chip, trace and locks
// they use.
VirtualScanner::~VirtualScanner() { Detach(); }

// Without a clock, time stands at 0. Callers read it before taking mu_, so the clock's callback
// runs outside that lock.
uint64_t VirtualScanner::Now() const { return time_.now_us ? time_.now_us() : 0; }

// The closure captures this object, which must therefore outlive it.
MessageHandler VirtualScanner::Handler() {
    return [this](const HostMessage& msg, std::vector<uint8_t>& reply) {
        const uint64_t now = Now();
        Outcome out;
        Reaction r;
        std::function<void(const std::string&)> log;
        std::string rejected;
        {
            std::lock_guard<std::mutex> lock(mu_);
            r = HandleLocked(msg, reply, now, &out);
            if (!msg.valid && log_) {
                // Copied under the lock and called after it, so the log function may call back
                // into the scanner and OnRejected may replace it meanwhile.
                log = log_;
                rejected = msg.error ? msg.error : "malformed message";
            }
        }
        if (log) log(rejected);
        // The order matters: the device is reported as answering before the exchange is charged,
        // and as silent only after. A value other than 0 or 1 means the state did not change. The
        // permission to skip ahead comes last, when the clock already includes this transaction.
        if (out.silent == 0 && time_.device_silent) time_.device_silent(false);
        if (out.charge_us && time_.charge_us) time_.charge_us(out.charge_us);
        if (out.silent == 1 && time_.device_silent) time_.device_silent(true);
        if (out.idle && time_.idle_until_us) time_.idle_until_us(out.idle_until);
        return r;
    };
}

void VirtualScanner::Record(Transaction t) {
    // Every transaction passes here: a read is what the next poll compares itself with.
    const bool read = t.direction == Direction::Read;
    last_was_read_ = read;
    // The data port doubles as the mark for "no poll to compare with", since it is not a status
    // register.
    if (read && t.address != reg::kDataPort) {
        last_read_address_ = t.address;
        last_reply_ = t.bytes;
    } else {
        last_read_address_ = reg::kDataPort;
        last_reply_.clear();
    }
    // The poll memory above is updated even with tracing off, so the trace limit has no effect on
    // how time runs.
    if (config_.trace_limit == 0) return;
    if (read && !trace_.empty()) {
        Transaction& b = trace_.back();
        // Folds a run of identical reads into one entry. The index test keeps the run unbroken: an
        // entry with index 10 and 2 repeats stands for 10, 11 and 12, and takes only 13 next. Data
        // port reads stay separate because their bytes may have been left out, so equal records
        // would not prove equal data.
        if (b.direction == Direction::Read && b.address == t.address &&
            b.requested == t.requested && b.answered == t.answered &&
            b.answered_at_all == t.answered_at_all && b.error == t.error && b.bytes == t.bytes &&
            b.index + b.repeats + 1 == t.index && t.address != reg::kDataPort) {
            ++b.repeats;
            b.last_time_us = t.time_us;
            return;
        }
    }
    // The limit counts stored entries, not transactions: a folded run of a thousand polls takes
    // one place.
    trace_.push_back(std::move(t));
    while (trace_.size() > config_.trace_limit) trace_.pop_front();
}

// Moves every pending fault due at or before `index` into effect, so a fault set for 5 already
// applies to message 5. Link and per-message faults are kept here; the others are written into the
// chip's fault record, where they stay until ClearFaults.
void VirtualScanner::ActivateFaults(uint64_t index, uint64_t now) {
    bool chip_changed = false;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->at > index) {
            ++it;
            continue;
        }
        // Copied first, because erasing the entry ends the iterator's validity.
        Fault f = *it;
        it = pending_.erase(it);
        ChipFaults& cf = chip_->Faults();
        switch (f.kind) {
            case Fault::Kind::Disconnect:
                disconnected_ = true;
                break;
            case Fault::Kind::Silence:
            case Fault::Kind::ShortRead:
            case Fault::Kind::WrongRegister:
                // These are used up message by message, in TakeSilence, TakeShortRead and
                // ApplyWrongRegister.
                active_.push_back(f);
                break;
            case Fault::Kind::WrongMemoryByte:
                // There is one slot for this fault, so a later one replaces an earlier one.
                cf.wrong_memory = true;
                cf.wrong_bank = f.bank;
                cf.wrong_kind = f.memory_kind;
                cf.wrong_offset = f.offset;
                cf.wrong_mask = f.mask;
                break;
            case Fault::Kind::DataStops:
                cf.data_stops = true;
                chip_changed = true;
                break;
            case Fault::Kind::HomeNeverReached:
                cf.home_never_reached = true;
                break;
            case Fault::Kind::HomeNeverLeft:
                cf.home_never_left = true;
                break;
            case Fault::Kind::CarriageJammed:
                cf.jammed = true;
                break;
            case Fault::Kind::DarkLamp:
                // A negative light number selects all three lamps.
                for (int l = 0; l < 3; ++l)
                    if (f.light < 0 || f.light == l) cf.optics.lamp_dark[l] = true;
                break;
            case Fault::Kind::DeadPixels:
                cf.dead_pixels.insert(cf.dead_pixels.end(), f.pixels.begin(), f.pixels.end());
                chip_changed = true;
                break;
            case Fault::Kind::BrightDark:
                cf.optics.dark_raise += f.dark_raise;
                break;
            case Fault::Kind::DimLight:
                // Repeated faults multiply: two with factor 0.5 leave a lamp at 0.25. Raised dark
                // levels add up in the same way.
                for (int l = 0; l < 3; ++l)
                    if (f.light < 0 || f.light == l) cf.optics.lamp_factor[l] *= f.factor;
                break;
        }
    }
    // Told once after the loop, however many faults became due together.
    if (chip_changed) chip_->FaultsChanged(now);
}

// Lets go of buttons whose time is up, at the start of each message. UINT64_MAX in release_at_
// means no release is planned.
void VirtualScanner::UpdateButtons(uint64_t now) {
    for (int b = 0; b < 3; ++b)
        if (release_at_[b] <= now) {
            // Clears one bit and leaves the others: for button 1 the mask is 0xFD.
            buttons_ &= static_cast<uint8_t>(~(1 << b));
            release_at_[b] = UINT64_MAX;
        }
    chip_->SetButtons(buttons_);
}

// Returns true with the forced value when the address has a live override; spent ones are removed
// on the way. With `consume` false a sequence is looked at without moving on.
bool VirtualScanner::OverrideFor(uint8_t address, uint64_t now, uint8_t* value, bool consume) {
    auto it = overrides_.find(address);
    if (it == overrides_.end()) return false;
    Override& o = it->second;
    switch (o.kind) {
        case Override::Value:
            *value = o.value;
            return true;
        case Override::Timed:
            // The end time itself is already outside the override.
            if (now < o.until_us) {
                *value = o.value;
                return true;
            }
            overrides_.erase(it);
            return false;
        case Override::Sequence:
            if (o.sequence.empty()) {
                overrides_.erase(it);
                return false;
            }
            *value = o.sequence.front();
            // One value serves one read request, whatever its length. After {1, 2}, the first read
            // gives 1, the second 2, and the third reaches the chip again.
            if (consume) {
                o.sequence.pop_front();
                if (o.sequence.empty()) overrides_.erase(it);
            }
            return true;
    }
    return false;
}

// ---- The request handler ----------------------------------------------------------------------
// One host message, in the order the chip meets it: the message is numbered and the faults due
// by then take effect; a malformed message, a broken link or a silent chip end it there; a
// write goes to the chip; a read is answered from the chip (an override, the image or memory
// port, or a register) as far as a short-read fault lets it, then altered by the value faults,
// and a repeated status poll tells the clock it may skip ahead.

Reaction VirtualScanner::HandleLocked(const HostMessage& msg, std::vector<uint8_t>& reply,
                                      uint64_t now, Outcome* out) {
    Transaction t = BeginTransaction(msg, now);
    if (!msg.valid) {
        t.direction = Direction::Invalid;
        t.error = msg.error ? msg.error : "malformed message";
        Record(std::move(t));
        return Reaction::Continue;
    }
    const bool read = msg.command == HostCommand::Read;
    // Tested before silence, so messages on a broken link do not use up a silence fault's count.
    if (disconnected_) {
        t.answered_at_all = false;
        t.error = "link broken";
        Record(std::move(t));
        return Reaction::Close;
    }
    // A silenced write never reaches the chip and is lost. Only a read is reported as unanswered,
    // since a write has no reply to miss.
    if (TakeSilence(out)) {
        out->charge_us = model::kMessageUs;
        t.answered_at_all = false;
        t.error = "silent";
        Record(std::move(t));
        return read ? Reaction::NoAnswer : Reaction::Continue;
    }
    if (!read) {
        // All bytes of a packet go to the one address, in order and with the same device time.
        for (uint8_t b : msg.data) chip_->Write(msg.address, b, now);
        out->charge_us = BusUs(false, msg.data.size());
        Record(std::move(t));
        return Reaction::Continue;
    }
    return AnswerRead(msg, reply, std::move(t), now, out);
}

// Takes the next number, then brings faults and buttons up to date, so the chip is in its current
// state before the message acts on it. Malformed messages use up a number too; HandleLocked
// corrects their direction afterwards.
Transaction VirtualScanner::BeginTransaction(const HostMessage& msg, uint64_t now) {
    const uint64_t index = next_index_++;
    ActivateFaults(index, now);
    UpdateButtons(now);
    Transaction t;
    t.index = index;
    t.time_us = now;
    t.address = msg.address;
    if (msg.valid) {
        const bool read = msg.command == HostCommand::Read;
        t.direction = read ? Direction::Read : Direction::Write;
        t.requested = read ? msg.count : 0;
        if (!read) t.bytes.assign(msg.data.begin(), msg.data.end());
    }
    return t;
}

// Decides whether this message is swallowed. With a count of 2, two messages are lost and the
// third reports that the device answers again, once. The silent_ flag may also come from
// AnswerRead, when the chip had nothing to send.
bool VirtualScanner::TakeSilence(Outcome* out) {
    for (auto it = active_.begin(); it != active_.end(); ++it) {
        if (it->kind != Fault::Kind::Silence) continue;
        // A fault that lasts forever is not counted down. Erasing here is fine for the loop
        // because the function returns at once.
        if (it->count != Fault::kForever && --it->count == 0) active_.erase(it);
        silent_ = true;
        out->silent = 1;
        return true;
    }
    if (silent_) {
        silent_ = false;
        out->silent = 0;
    }
    return false;
}

// A short read works once. Asked for 512 with a limit of 100, it gives 100; asked for 64, it gives
// 64 and the fault is spent all the same.
uint32_t VirtualScanner::TakeShortRead(uint32_t asked) {
    for (auto it = active_.begin(); it != active_.end(); ++it) {
        if (it->kind != Fault::Kind::ShortRead) continue;
        const uint32_t bytes = std::min(asked, it->bytes);
        active_.erase(it);
        return bytes;
    }
    return asked;
}

// Fills `reply` from the first source that applies and returns the extra time the chip needed. An
// override wins even over the image and memory ports.
uint64_t VirtualScanner::ReadFromChip(uint8_t address, uint32_t count, uint64_t now,
                                      std::vector<uint8_t>& reply) {
    uint8_t forced = 0;
    uint64_t wait = 0;
    if (OverrideFor(address, now, &forced, true)) {
        // The chip still moves on to the present, though its own answer is not used.
        chip_->Advance(now);
        reply.assign(count, forced);
    } else if (address == reg::kDataPort) {
        reply.resize(count);
        // The reply shrinks to what the chip delivered, possibly to nothing, which AnswerRead
        // treats as silence.
        reply.resize(chip_->ReadImage(count, now, reply.data(), &wait));
    } else if (address == reg::kMemoryData) {
        reply.resize(count);
        for (auto& b : reply) b = chip_->ReadMemoryByte();
    } else {
        // The register is read once and its value repeated, so all bytes of one reply agree.
        reply.assign(count, chip_->ReadRegister(address, now));
    }
    return wait;
}

// Flips the mask's bits in every byte: 0x21 with mask 0x01 reads as 0x20. Several faults on one
// address combine, and the count falls by one per read, not per byte. Forced values are altered as
// well, since this runs after the override.
void VirtualScanner::ApplyWrongRegister(uint8_t address, std::vector<uint8_t>& reply) {
    for (auto it = active_.begin(); it != active_.end();) {
        if (it->kind == Fault::Kind::WrongRegister && it->address == address) {
            for (auto& b : reply) b ^= it->mask;
            if (it->count != Fault::kForever && --it->count == 0) {
                it = active_.erase(it);
                continue;
            }
        }
        ++it;
    }
}

Reaction VirtualScanner::AnswerRead(const HostMessage& msg, std::vector<uint8_t>& reply,
                                    Transaction t, uint64_t now, Outcome* out) {
    const uint8_t a = msg.address;
    // A short packet: the chip sends fewer bytes and keeps the rest for the next request, so
    // it is asked only for what it will send.
    const uint64_t wait = ReadFromChip(a, TakeShortRead(msg.count), now, reply);
    ApplyWrongRegister(a, reply);
    // Charged for the bytes actually sent, not for those requested.
    out->charge_us = BusUs(true, reply.size()) + wait;
    t.answered = static_cast<uint32_t>(reply.size());
    // Image bytes are left out of the trace unless asked for; `answered` still tells how many
    // there were.
    if (a != reg::kDataPort || config_.trace_image_data) t.bytes = reply;
    if (reply.empty()) {
        // Nothing to send: the chip lets the read run into the host's time-out.
        t.answered_at_all = false;
        // Makes the next message that gets through report, in TakeSilence, that the device answers
        // again.
        silent_ = true;
        out->silent = 1;
        // Replaces the charge above: only the request crossed the bus.
        out->charge_us = model::kMessageUs;
        Record(std::move(t));
        return Reaction::NoAnswer;
    }
    // Has to come before Record, which overwrites the previous read that this one is compared
    // with.
    if (IsStatusRegister(a) && RepeatedPoll(a, reply)) LetTimeRunOn(a, now + wait, out);
    Record(std::move(t));
    return Reaction::Continue;
}

// Only a poll that repeats the previous read with the same answer may let time run on: the
// host is waiting for a change. A first answer (a changed one) is acted on at once — the host
// may be about to stop the very move whose end is the next event.
bool VirtualScanner::RepeatedPoll(uint8_t address, const std::vector<uint8_t>& reply) const {
    // A write in between breaks the run. So does an unanswered read, because it leaves an empty
    // last reply that no real answer equals.
    return last_was_read_ && last_read_address_ == address && last_reply_ == reply;
}

// Finds how long the answer must stay the same. Without an override that is the chip's next event
// or a planned button release, whichever is sooner; a timed override holds until it ends. A
// sequence gives no permission, because its values change with reads and not with time.
void VirtualScanner::LetTimeRunOn(uint8_t address, uint64_t now, Outcome* out) const {
    auto it = overrides_.find(address);
    if (it == overrides_.end()) {
        out->idle = true;
        out->idle_until = chip_->NextEventUs(now);
        for (uint64_t r : release_at_) out->idle_until = std::min(out->idle_until, r);
    } else if (it->second.kind == Override::Value) {
        out->idle = true;
    } else if (it->second.kind == Override::Timed) {
        out->idle = true;
        out->idle_until = it->second.until_us;
    }
}

// ---- Wire -------------------------------------------------------------------------------------

bool VirtualScanner::Attach(int device_fd, std::string* why) {
    return Attach(device_fd, Handler(), why);
}

// Attaching again also mends a link broken by a Disconnect fault. Servers that have finished are
// dropped here first.
bool VirtualScanner::Attach(int device_fd, MessageHandler handler, std::string* why) {
    std::lock_guard<std::mutex> s(server_mu_);
    std::erase_if(servers_, [](const auto& server) { return server->Finished(); });
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Cleared before the server exists, so its first message does not meet the old broken
        // link.
        disconnected_ = false;
    }
    auto server = std::make_unique<WireServer>(device_fd, std::move(handler));
    if (!server->Failure().empty()) {
        if (why != nullptr) *why = server->Failure();
        return false;  // the server closes the connection as it goes
    }
    servers_.push_back(std::move(server));
    return true;
}

// The caller gets the host's end of the pair, or -1 when no pair could be made; the other end goes
// to Attach.
int VirtualScanner::Connect() {
    int fds[2];
    if (!MakeSeqPacketPair(fds)) return -1;
    Attach(fds[1]);
    return fds[0];
}

// mu_ is not held here, so a message still being handled can take it and finish.
void VirtualScanner::Detach() {
    std::lock_guard<std::mutex> s(server_mu_);
    servers_.clear();
}

bool VirtualScanner::Serving() const {
    std::lock_guard<std::mutex> s(server_mu_);
    return std::any_of(servers_.begin(), servers_.end(),
                       [](const auto& server) { return !server->Finished(); });
}

// Finished servers are removed first, so the result counts live connections only.
size_t VirtualScanner::Connections() {
    std::lock_guard<std::mutex> s(server_mu_);
    std::erase_if(servers_, [](const auto& server) { return server->Finished(); });
    return servers_.size();
}

// Closes at most one connection, the one quiet for longest, and only if it has been quiet for at
// least `idle`. With 30 seconds, a last message 40 seconds ago qualifies and one 10 seconds ago
// does not.
bool VirtualScanner::CloseIdlest(std::chrono::steady_clock::duration idle) {
    std::lock_guard<std::mutex> s(server_mu_);
    std::erase_if(servers_, [](const auto& server) { return server->Finished(); });
    auto idlest = std::min_element(
        servers_.begin(), servers_.end(),
        [](const auto& a, const auto& b) { return a->LastMessage() < b->LastMessage(); });
    // With no connections min_element returns the end, which must be tested before it is followed.
    if (idlest == servers_.end() ||
        (*idlest)->LastMessage() > std::chrono::steady_clock::now() - idle)
        return false;
    servers_.erase(idlest);  // the server shuts the connection down as it ends
    return true;
}

// ---- Glass ------------------------------------------------------------------------------------

void VirtualScanner::LoadTestChart() { SetDocument(ktsim::TestChart()); }

bool VirtualScanner::LoadDocument(const std::string& path, std::string* error) {
    // Read near the carriage where the format allows, whole otherwise.
    std::string why;
    // The reason from the row reader is dropped, because the whole-file reader gets its turn and
    // gives its own in `error`. When both fail, the document on the glass stays as it was.
    std::shared_ptr<const Document> doc = OpenRowDocument(path, &why);
    if (!doc) doc = ktsim::LoadDocument(path, error);
    if (!doc) return false;
    SetDocument(std::move(doc));
    return true;
}

void VirtualScanner::SetDocument(std::shared_ptr<const Document> doc) {
    std::lock_guard<std::mutex> lock(mu_);
    chip_->SetDocument(std::move(doc));
}

std::shared_ptr<const Document> VirtualScanner::GetDocument() const {
    std::lock_guard<std::mutex> lock(mu_);
    return chip_->GetDocument();
}

Image VirtualScanner::GroundTruth(ScanArea area, ScanMode mode, int xres, int yres) const {
    // The shared pointer keeps this document alive if another replaces it meanwhile, so the long
    // computation runs without the lock.
    auto doc = GetDocument();
    return ktsim::GroundTruth(doc.get(), area, mode, xres, yres);
}

// ---- Controls ---------------------------------------------------------------------------------

TraceView VirtualScanner::Trace() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Counts the unfolded transactions, so the copy is allocated once.
    size_t n = 0;
    for (const Transaction& t : trace_) n += 1 + t.repeats;
    std::vector<Transaction> all;
    all.reserve(n);
    for (const Transaction& t : trace_) {
        all.push_back(t);
        all.back().repeats = 0;
        // The repeats' own times are not kept: spread evenly up to the last one.
        for (uint32_t k = 1; k <= t.repeats; ++k) {
            Transaction r = all.back();
            r.index = t.index + k;
            // Example: first at 100, last at 400 and 3 repeats give 200, 300 and 400. The division
            // cannot be by zero, as the loop does not run without repeats.
            r.time_us = t.time_us + (t.last_time_us - t.time_us) * k / t.repeats;
            all.push_back(std::move(r));
        }
    }
    return TraceView(std::move(all));
}

// Numbering goes on from where it was, so indexes stay unique after a clear.
void VirtualScanner::ClearTrace() {
    std::lock_guard<std::mutex> lock(mu_);
    trace_.clear();
}

// Counts every message handled since the scanner was made, including malformed ones and those
// already trimmed from the trace.
uint64_t VirtualScanner::TransactionCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return next_index_;
}

// An address has one override at a time; a new one replaces the old, whatever its kind. This kind
// lasts until replaced or cleared.
void VirtualScanner::OverrideRead(uint8_t address, uint8_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    Override o;
    o.kind = Override::Value;
    o.value = value;
    overrides_[address] = o;
}

void VirtualScanner::OverrideReadSequence(uint8_t address, std::vector<uint8_t> values) {
    std::lock_guard<std::mutex> lock(mu_);
    // An empty list removes the override instead of storing one with nothing to give.
    if (values.empty()) {
        overrides_.erase(address);
        return;
    }
    Override o;
    o.kind = Override::Sequence;
    o.sequence.assign(values.begin(), values.end());
    overrides_[address] = o;
}

void VirtualScanner::OverrideReadFor(uint8_t address, uint8_t value, uint32_t ms) {
    const uint64_t now = Now();
    std::lock_guard<std::mutex> lock(mu_);
    Override o;
    o.kind = Override::Timed;
    o.value = value;
    // Widened before multiplying: in 32 bits the product would overflow beyond about 71 minutes.
    o.until_us = now + static_cast<uint64_t>(ms) * 1000;
    overrides_[address] = o;
}

void VirtualScanner::ClearOverride(uint8_t address) {
    std::lock_guard<std::mutex> lock(mu_);
    overrides_.erase(address);
}

void VirtualScanner::Press(Button b) {
    std::lock_guard<std::mutex> lock(mu_);
    int i = static_cast<int>(b);
    buttons_ |= static_cast<uint8_t>(1 << i);
    // Cancels a release left over from an earlier PressFor, which would otherwise end this press
    // early.
    release_at_[i] = UINT64_MAX;
    chip_->SetButtons(buttons_);
}

void VirtualScanner::Release(Button b) {
    std::lock_guard<std::mutex> lock(mu_);
    int i = static_cast<int>(b);
    buttons_ &= static_cast<uint8_t>(~(1 << i));
    release_at_[i] = UINT64_MAX;
    chip_->SetButtons(buttons_);
}

// The release is only noted here. UpdateButtons carries it out with the first message at or after
// that time, and LetTimeRunOn does not let the clock skip past it.
void VirtualScanner::PressFor(Button b, uint32_t ms) {
    const uint64_t now = Now();
    std::lock_guard<std::mutex> lock(mu_);
    int i = static_cast<int>(b);
    buttons_ |= static_cast<uint8_t>(1 << i);
    release_at_[i] = now + static_cast<uint64_t>(ms) * 1000;
    chip_->SetButtons(buttons_);
}

// Only the chip is restarted; overrides, waiting faults, the trace and its numbering are kept.
void VirtualScanner::PowerCycle() {
    const uint64_t now = Now();
    std::lock_guard<std::mutex> lock(mu_);
    chip_->PowerCycle(now);
}

void VirtualScanner::InjectFault(const Fault& fault) {
    const uint64_t now = Now();
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(fault);
    // Faults due by the next transaction take effect at once (so inspection sees them).
    ActivateFaults(next_index_, now);
}

// Drops waiting and active faults and resets those in the chip, but keeps overrides. silent_ is
// left alone on purpose of order: if it is set, the next message still reports that the device
// answers again.
void VirtualScanner::ClearFaults() {
    const uint64_t now = Now();
    std::lock_guard<std::mutex> lock(mu_);
    pending_.clear();
    active_.clear();
    disconnected_ = false;
    chip_->Faults() = ChipFaults{};
    chip_->FaultsChanged(now);
}

// ---- Inspection -------------------------------------------------------------------------------

int64_t VirtualScanner::CarriagePosition() const {
    const uint64_t now = Now();
    std::lock_guard<std::mutex> lock(mu_);
    // Brings the chip up to the present first; otherwise the position would be that of the last
    // message.
    chip_->Advance(now);
    return chip_->Position(now);
}

uint64_t VirtualScanner::MechanicsUs() const {
    const uint64_t now = Now();
    std::lock_guard<std::mutex> lock(mu_);
    chip_->Advance(now);
    return chip_->MechanicsUs();
}

uint8_t VirtualScanner::Register(uint8_t address) const {
    const uint64_t now = Now();
    std::lock_guard<std::mutex> lock(mu_);
    // The two ports give their stored register value, so looking at them does not act as a host's
    // read of image or memory. Overrides and wrong-register faults do not show here for any
    // address.
    if (address == reg::kDataPort || address == reg::kMemoryData)
        return chip_->Registers().Get(address);
    return chip_->ReadRegister(address, now);
}

std::vector<uint8_t> VirtualScanner::Memory(int bank, int kind) const {
    std::lock_guard<std::mutex> lock(mu_);
    const uint8_t* m = chip_->Mem().Raw(bank, kind);
    // Empty when the chip has no such memory. Otherwise the contents are copied under the lock, so
    // the result does not change with later writes.
    if (!m) return {};
    return std::vector<uint8_t>(m, m + Memories::Size(kind));
}

VirtualScanner::CarriageHolds VirtualScanner::CaptureHolds() const {
    const uint64_t now = Now();
    std::lock_guard<std::mutex> lock(mu_);
    chip_->Advance(now);
    const Capture* c = chip_->CurrentCapture();
    // Without a capture the result is a default one.
    if (!c) return {};
    return {c->Holds(), c->FirstHoldBytes()};
}

// The function is called by whichever thread handles the malformed message, outside the lock. An
// empty one turns the reports off.
void VirtualScanner::OnRejected(std::function<void(const std::string&)> log) {
    std::lock_guard<std::mutex> lock(mu_);
    log_ = std::move(log);
}

}  // namespace ktsim
