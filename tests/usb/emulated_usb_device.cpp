/*
 * Emulates USB devices on a umockdev testbed: each device gets a usbfs node whose ioctls are
 * answered here instead of by a kernel. A submitted OUT transfer goes to the message handler,
 * whose reply is cut into packets and queued; waiting IN transfers are filled from that queue, and
 * a finished transfer is kept until its client reaps it. One mutex guards the state of the
 * devices, and the handler runs while it is held. Unplugging ends the waiting transfers and leaves
 * earlier openers with ENODEV, while plugging in again creates a new node. Before main, the test
 * binary restarts itself with umockdev's preload library, without which the emulated nodes would
 * not be seen.
 */
#include "emulated_usb_device.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kt::test {
namespace {

// Bit 7 of an endpoint address gives the direction, set for IN, which is why the code below tests
// `& 0x80`.
constexpr uint8_t kEndpointOut = 0x01;
constexpr uint8_t kEndpointIn = 0x82;

// A submitted transfer: the client's URB (resolved, with its buffer) until it is reaped.
struct Urb {
    UMockdevIoctlClient* client = nullptr;
    UMockdevIoctlData* urb = nullptr;  // holds a reference
    // Submit takes a reference on the URB's block alone, none on this one.
    UMockdevIoctlData* buffer = nullptr;
    int filled = 0;  // IN: bytes delivered so far
};

// The block must be at least a usbdevfs_urb long; Submit resolves exactly that size before
// anything calls this.
usbdevfs_urb* UrbOf(UMockdevIoctlData* d) { return reinterpret_cast<usbdevfs_urb*>(d->data); }

using Bytes = std::vector<uint8_t>;

// Low byte first, the order of USB descriptors: 0x0200 becomes 00 02.
void Put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// The interface number is fixed at 0, the one number that the claim and set-interface requests
// below accept.
void PutInterface(Bytes& b, uint8_t alternate, uint8_t endpoints, uint8_t cls) {
    // Subclass and protocol as the class's usual drivers expect them.
    const uint8_t sub = cls == 0x08 ? 0x06 : cls == 0x07 ? 0x01 : 0xFF;
    const uint8_t protocol = cls == 0x08 ? 0x50 : cls == 0x07 ? 0x02 : 0xFF;
    b.insert(b.end(), {9, 4, 0, alternate, endpoints, cls, sub, protocol, 0});
}

// Seven bytes in all: length, type 5, address, the bulk attribute 2, two bytes of packet size and
// a zero interval.
void PutEndpoint(Bytes& b, uint8_t address, uint16_t packet_size) {
    b.insert(b.end(), {7, 5, address, 2});
    Put16(b, packet_size);
    b.push_back(0);
}

// One configuration descriptor with its interface: with the bulk pair, or (`with_pair` false)
// a vendor interface without endpoints.
Bytes ConfigurationDescriptor(const UsbShape& s, uint8_t value, bool with_pair) {
    // The body is built first because the header in front of it carries the total length.
    Bytes body;
    if (!with_pair) {
        PutInterface(body, 0, 0, 0xFF);
    } else {
        // When the bulk pair sits in setting 1, setting 0 is listed first without endpoints, so
        // the host has to select setting 1 before it can transfer.
        if (s.alternate == 1) PutInterface(body, 0, 0, s.interface_class);
        PutInterface(body, s.alternate, 2, s.interface_class);
        // Both endpoints are written whatever the flag says: with `in_endpoint_first` set, k = 0
        // gives IN and k = 1 gives OUT; otherwise the two swap.
        for (int k = 0; k < 2; ++k)
            PutEndpoint(body, (k == 0) == s.in_endpoint_first ? kEndpointIn : kEndpointOut,
                        s.packet_size);
    }
    Bytes b = {9, 2};
    // Header plus body: 9 + 9 + 7 + 7 = 32 with the pair in setting 0, 41 with the extra interface
    // descriptor of setting 1, and 18 without the pair.
    Put16(b, static_cast<uint16_t>(9 + body.size()));
    b.insert(b.end(), {1, value, 0, 0x80, 0xFA});
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Two digits for each byte with no separators; `h` has room for them and the terminating zero.
std::string Hex(const Bytes& b) {
    std::string s;
    char h[3];
    for (uint8_t v : b) {
        std::snprintf(h, sizeof h, "%02X", v);
        s += h;
    }
    return s;
}

// Composes the text umockdev creates a device from. The P: path has to agree with the syspath that
// Attach puts together from the same bus and port, since attribute changes and removal use that
// one.
std::string DeviceRecord(UsbIds ids, const UsbShape& shape, uint8_t bus, uint8_t device, int port) {
    char node[40], head[512], active[8] = "";
    std::snprintf(node, sizeof node, "bus/usb/%03u/%03u", bus, device);
    // A device without a configuration has an empty bConfigurationValue, not "0";
    // SetConfigurationAttribute follows the same rule later.
    if (shape.active_configuration != 0)
        std::snprintf(active, sizeof active, "%u", shape.active_configuration);
    std::snprintf(head, sizeof head,
                  "P: /devices/pci0000:00/usb%u/%u-%d\nN: %s\nE: DEVNAME=/dev/%s\n"
                  "E: DEVTYPE=usb_device\nE: DRIVER=usb\nE: SUBSYSTEM=usb\nE: BUSNUM=%03u\n"
                  "E: DEVNUM=%03u\nA: busnum=%u\nA: devnum=%u\nA: idVendor=%04x\n"
                  "A: idProduct=%04x\nA: speed=480\nA: bConfigurationValue=%s\n"
                  "A: bNumInterfaces= 1\n",
                  bus, bus, port, node, node, bus, device, bus, device, ids.vendor, ids.product,
                  active);
    // The device descriptor, then every configuration (as the kernel's descriptors file has).
    const uint8_t configurations = shape.configuration;
    // 8 bytes here, 2 + 2 for the ids and 6 more below make the 18 that the first byte announces.
    Bytes d = {18, 1, 0x00, 0x02, 0x00, 0x00, 0x00, 64};
    Put16(d, ids.vendor);
    Put16(d, ids.product);
    d.insert(d.end(), {0x00, 0x01, 0, 0, 0, configurations});
    // Only the last configuration holds the bulk pair: with `shape.configuration` 2, number 1 is
    // the vendor interface without endpoints and number 2 the usable one.
    for (uint8_t c = 1; c <= configurations; ++c) {
        Bytes config = ConfigurationDescriptor(shape, c, c == shape.configuration);
        d.insert(d.end(), config.begin(), config.end());
    }
    return std::string(head) + "H: descriptors=" + Hex(d) + "\n";
}

}  // namespace

// One device on the bus: its node's handler and everything the kernel and the device keep.
struct Gadget {
    // Must be set before Attach, because the node's callbacks lock the mutex through it. Ioctl and
    // Vanished take that lock themselves; the other methods that touch changing state rely on the
    // caller holding it.
    EmulatedUsbDevice::State* bus_state = nullptr;
    ktsim::MessageHandler handler;  // empty: nothing behind the device takes messages
    UsbIds ids;
    UsbShape shape;
    uint8_t bus = 1;
    uint8_t device = 5;
    int port = 1;
    std::string syspath;

    // Makes Detach harmless the second time, as when the destructor follows an Unplug.
    bool plugged = false;
    bool stopped_reading = false;            // the chip takes no more messages
    std::set<UMockdevIoctlClient*> clients;  // openers of the node now plugged
    std::set<UMockdevIoctlClient*> gone;     // openers of a node that was unplugged
    UMockdevIoctlClient* claim_holder = nullptr;
    // Counts claims that met EBUSY, including those implied by a transfer or a change of setting;
    // a claim on an unconfigured device is not counted.
    int claims_refused = 0;
    int claims_granted = 0;
    std::vector<EmulatedUsbDevice::Submitted> submitted;
    std::string kernel_driver;  // the driver bound to the interface, if any
    bool kernel_driver_bound = false;
    int refuse_detach = 0;  // errno the kernel refuses a disconnect with
    uint8_t active_configuration = 1;
    uint8_t alternate = 0;
    // A halt lasts until the host clears it, changes the setting or configuration, or the device
    // is plugged in again.
    bool halted_in = false, halted_out = false;
    // Requests for a single stall; the next transfer submitted to that endpoint uses one up and
    // turns it into a halt.
    bool stall_in = false, stall_out = false;
    int halts_cleared = 0;
    // Size in bytes of the first packet of an answer; 0 leaves answers unsplit.
    int split_first = 0;
    bool zero_length_end = false;
    bool delay_next = false;
    // Called with the mutex held, so it must not call a method of EmulatedUsbDevice that locks it:
    // std::mutex is not recursive.
    std::function<void()> on_held;
    std::deque<Bytes> late;     // a held-back answer's packets
    std::deque<Bytes> in_pipe;  // packets the device has ready for bulk IN transfers
    // In order of submission; Deliver fills the oldest IN transfer first.
    std::vector<Urb> waiting;   // submitted, not complete
    // Kept per client, so that an opener reaps only its own transfers, in the order they
    // completed. Entries still hold their URB reference.
    std::map<UMockdevIoctlClient*, std::deque<Urb>> reapable;

    std::string Node() const {
        char s[40];
        std::snprintf(s, sizeof s, "/dev/bus/usb/%03u/%03u", bus, device);
        return s;
    }

    // Records the outcome, 0 or a negative errno, and queues a copy for reaping. It does not take
    // the transfer out of `waiting`; the caller does that.
    void Complete(Urb& w, int status) {
        UrbOf(w.urb)->status = status;
        UrbOf(w.urb)->actual_length = w.filled;
        reapable[w.client].push_back(w);
    }

    // The answer, as the device sends it: packets of the endpoint's size, the last one short
    // (or a zero-length packet after an exact multiple, when asked for).
    void Queue(const Bytes& answer) {
        // With 512-byte packets an answer of 1100 bytes becomes 512, 512 and 76. With
        // `split_first` 100 it becomes 100, 512 and 488, and the short first packet ends a
        // transfer by itself.
        std::deque<Bytes>& to = delay_next ? late : in_pipe;
        const size_t ps = shape.packet_size;
        size_t at = 0;
        if (split_first > 0 && answer.size() > static_cast<size_t>(split_first)) {
            to.emplace_back(answer.begin(), answer.begin() + split_first);
            at = static_cast<size_t>(split_first);
        }
        while (at < answer.size()) {
            size_t n = std::min(ps, answer.size() - at);
            to.emplace_back(answer.begin() + static_cast<std::ptrdiff_t>(at),
                            answer.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
        }
        // An exact multiple such as 1024 bytes has no short packet to end it, so a larger read
        // would go on waiting; the empty packet ends it. `back()` is valid because a non-empty
        // answer has just queued at least one packet.
        if (zero_length_end && !answer.empty() && to.back().size() == ps) to.emplace_back();
        // Only this answer is held back. Later ones go straight to `in_pipe`, while this one stays
        // in `late` until an IN transfer is discarded.
        if (delay_next) {
            delay_next = false;
            if (on_held) on_held();
        }
    }

    // Completes waiting IN transfers from the pipe: a transfer ends when its buffer is full or
    // a short packet ends it; a packet larger than the room left overflows it.
    void Deliver() {
        // OUT transfers are in the list too, once the chip has stopped reading; they are stepped
        // over and take no packets.
        for (auto it = waiting.begin(); it != waiting.end() && !in_pipe.empty();) {
            usbdevfs_urb* u = UrbOf(it->urb);
            if (!(u->endpoint & 0x80)) {
                ++it;
                continue;
            }
            int status = 1;  // still waiting
            while (status == 1 && !in_pipe.empty()) {
                const Bytes& p = in_pipe.front();
                // With a 600-byte buffer and two 512-byte packets, the first leaves room for 88.
                // The second then fills those 88, its other 424 bytes are lost, and the transfer
                // ends with -EOVERFLOW.
                const size_t room = static_cast<size_t>(u->buffer_length - it->filled);
                const size_t n = std::min(room, p.size());
                std::copy_n(p.begin(), n, it->buffer->data + it->filled);
                it->filled += static_cast<int>(n);
                const bool overflow = p.size() > room;
                // An empty packet counts as short, so it ends the transfer without adding bytes.
                const bool short_packet = p.size() < shape.packet_size;
                in_pipe.pop_front();
                // Overflow has to be tested first: the buffer is full in that case as well and
                // would otherwise pass for a success.
                if (overflow)
                    status = -EOVERFLOW;
                else if (short_packet || it->filled == u->buffer_length)
                    status = 0;
            }
            if (status == 1) break;  // the pipe ran dry; the transfer waits for more
            Complete(*it, status);
            it = waiting.erase(it);
        }
    }

    // Ends every waiting transfer with `status`.
    void EndWaiting(int status) {
        // The transfers move to `reapable` with the bytes they had already received, so their
        // clients can still collect them.
        for (Urb& w : waiting) Complete(w, status);
        waiting.clear();
    }

    // The pair exists in one setting of one configuration. With the pair in setting 1, releasing
    // the interface selects setting 0, and transfers are refused until setting 1 is chosen again.
    bool EndpointActive(uint8_t ep) const {
        return active_configuration == shape.configuration && alternate == shape.alternate &&
               (ep == kEndpointOut || ep == kEndpointIn);
    }

    // A claim of interface 0 by `c` (explicit, or the one usbfs makes for a transfer): 0 or
    // the errno.
    int Claim(UMockdevIoctlClient* c) {
        // Repeating a claim one already holds succeeds and is not counted again. A bound kernel
        // driver blocks a new claim just as another client does.
        if (active_configuration == 0) return ENOENT;  // no interface in an unconfigured device
        if (claim_holder == c) return 0;
        if (claim_holder != nullptr || kernel_driver_bound) {
            ++claims_refused;
            return EBUSY;
        }
        claim_holder = c;
        ++claims_granted;
        return 0;
    }

    // One bulk OUT transfer: one message to the scanner.
    void HandleOut(const uint8_t* bytes, size_t count) {
        // Without a handler the message is dropped, yet Submit still completes the transfer as
        // fully sent.
        if (!handler) return;
        ktsim::HostMessage msg = ktsim::ParseHostMessage({bytes, count});
        std::vector<uint8_t> reply;
        ktsim::Reaction r = handler(msg, reply);
        if (r == ktsim::Reaction::StopReading) stopped_reading = true;
        // Only a valid Read message that the handler answers with Continue produces IN data; a
        // reply filled in for any other command is discarded.
        if (r == ktsim::Reaction::Continue && msg.valid && msg.command == ktsim::HostCommand::Read)
            Queue(reply);
    }

    // Follows the pointer the client passed and gives a view of the block it points to. Requests
    // that return data, such as GETDRIVER, write their answer through this pointer.
    template <typename T>
    T* Arg(UMockdevIoctlData* arg) {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), nullptr);
        return d != nullptr ? reinterpret_cast<T*>(d->data) : nullptr;
    }

    // The interface let go: the kernel unbinds usbfs from it, which selects setting 0 again.
    void Release() {
        // A detached kernel driver is not bound again here; that takes a separate
        // USBDEVFS_CONNECT.
        claim_holder = nullptr;
        alternate = 0;
    }

    // The errno is positive here, as an ioctl reports it, unlike the negative status stored in a
    // URB.
    long Fail(int& error, int e) {
        error = e;
        return -1;
    }

    long Ioctl(UMockdevIoctlClient* client, int& error);
    // Submit and Reap run inside Ioctl and expect its lock to be held already.
    long Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg, int& error);
    long Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, int& error);
    void Vanished(UMockdevIoctlClient* client);
    void SetConfigurationAttribute();
};

struct EmulatedUsbDevice::State {
    UMockdevTestbed* testbed = nullptr;
    // An entry outlives the unplugging of its node, and each plugging in adds another; they are
    // released together at the end.
    std::vector<std::pair<std::string, UMockdevIoctlBase*>> handlers;  // node and its handler
    // Held by pointer because the signal callbacks keep the address of a Gadget, which must not
    // move when the vector grows. The index is the `which` of the public methods.
    std::vector<std::unique_ptr<Gadget>> gadgets;                      // the scanner first
    mutable std::mutex mutex;

    Gadget& Scanner() const { return *gadgets.front(); }
    void Attach(Gadget& g);
    void Detach(Gadget& g);
    void DetachHandlers() {
        for (auto& [node, handler] : handlers) {
            umockdev_testbed_detach_ioctl(testbed, node.c_str(), nullptr);
            g_object_unref(handler);
        }
        handlers.clear();
    }
};

// Keeps the sysfs attribute in step with `active_configuration`, so that a host reading sysfs and
// one using ioctls see the same value.
void Gadget::SetConfigurationAttribute() {
    char v[8] = "";
    if (active_configuration != 0) std::snprintf(v, sizeof v, "%u", active_configuration);
    umockdev_testbed_set_attribute(bus_state->testbed, syspath.c_str(), "bConfigurationValue", v);
}

long Gadget::Ioctl(UMockdevIoctlClient* client, int& error) {
    gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // Held to the end, through the message handler and `on_held`, so requests from several clients
    // are served one at a time.
    std::lock_guard<std::mutex> lock(bus_state->mutex);
    error = 0;
    if (gone.count(client)) {
        // Reaping what ended with the unplug still works; then ENODEV, as the kernel does.
        if ((request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) &&
            !reapable[client].empty())
            return Reap(client, arg, error);
        return Fail(error, ENODEV);
    }
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
            *Arg<uint32_t>(arg) = caps;
            return 0;
        }
        case USBDEVFS_GETDRIVER: {
            if (!kernel_driver_bound) return Fail(error, ENODATA);
            auto* g = Arg<usbdevfs_getdriver>(arg);
            std::snprintf(g->driver, sizeof g->driver, "%s", kernel_driver.c_str());
            return 0;
        }
        case USBDEVFS_IOCTL: {
            // A wrapper request: `ioctl_code` names what is meant for the interface's driver. A
            // disconnect with no driver bound falls through to ENODATA.
            auto* io = Arg<usbdevfs_ioctl>(arg);
            if (io->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT) && kernel_driver_bound) {
                if (refuse_detach != 0) return Fail(error, refuse_detach);
                kernel_driver_bound = false;
                return 0;
            }
            if (io->ioctl_code == static_cast<int>(USBDEVFS_CONNECT) && !kernel_driver.empty()) {
                // The kernel binds its driver only to an interface nobody has claimed.
                if (claim_holder == nullptr) kernel_driver_bound = true;
                return 0;
            }
            return Fail(error, ENODATA);
        }
        case USBDEVFS_CLAIMINTERFACE: {
            if (*Arg<unsigned>(arg) != 0) return Fail(error, ENOENT);
            if (int e = Claim(client)) return Fail(error, e);
            return 0;
        }
        case USBDEVFS_RELEASEINTERFACE:
            if (claim_holder != client) return Fail(error, EINVAL);
            Release();
            return 0;
        case USBDEVFS_SETCONFIGURATION: {
            const int value = *Arg<int>(arg);
            // Value 0 is accepted and leaves the device unconfigured, after which claims and
            // transfers fail with ENOENT.
            if (value < 0 || value > shape.configuration) return Fail(error, EINVAL);
            // A configuration changes only while no interface of it is claimed or bound.
            if (claim_holder != nullptr || kernel_driver_bound) return Fail(error, EBUSY);
            if (shape.refuse_configuration != 0) return Fail(error, shape.refuse_configuration);
            active_configuration = static_cast<uint8_t>(value);
            alternate = 0;
            halted_in = halted_out = false;
            SetConfigurationAttribute();
            return 0;
        }
        case USBDEVFS_SETINTERFACE: {
            auto* s = Arg<usbdevfs_setinterface>(arg);
            if (s->interface != 0 || active_configuration == 0) return Fail(error, ENOENT);
            // Setting 0 exists in every configuration, setting 1 only where the shape puts the
            // bulk pair.
            const bool exists = s->altsetting == 0 || (s->altsetting == 1 && shape.alternate == 1 &&
                                                       active_configuration == shape.configuration);
            if (!exists) return Fail(error, EINVAL);
            // Selecting a setting claims the interface when nobody holds it, and fails with EBUSY
            // when another client or a kernel driver does.
            if (int e = Claim(client)) return Fail(error, e);
            alternate = static_cast<uint8_t>(s->altsetting);
            halted_in = halted_out = false;
            return 0;
        }
        case USBDEVFS_CLEAR_HALT: {
            const unsigned ep = *Arg<unsigned>(arg);
            if (!EndpointActive(static_cast<uint8_t>(ep))) return Fail(error, ENOENT);
            if (ep & 0x80)
                halted_in = false;
            else
                halted_out = false;
            // Counts every accepted request, even for an endpoint that was not halted.
            ++halts_cleared;
            return 0;
        }
        // Accepted without effect: claims, the setting, halts and queued packets stay as they are.
        case USBDEVFS_RESET:
            return 0;
        case USBDEVFS_SUBMITURB:
            return Submit(client, arg, error);
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            return Reap(client, arg, error);
        case USBDEVFS_DISCARDURB: {
            // The argument is the address of the URB in the client's memory, not a pointer to be
            // followed, so it is compared with the address recorded for each waiting transfer.
            gulong address = *reinterpret_cast<gulong*>(arg->data);
            for (auto it = waiting.begin(); it != waiting.end(); ++it) {
                // The client has to match too, because two processes may use the same address for
                // different URBs.
                if (it->client != client || it->urb->client_addr != address) continue;
                const bool in = (UrbOf(it->urb)->endpoint & 0x80) != 0;
                // Discarding only completes the transfer; the client still has to reap it, and
                // finds -ENOENT with any bytes that had arrived.
                Complete(*it, -ENOENT);
                // Must come before Deliver, which would otherwise walk over the completed transfer
                // and erase entries under this iterator.
                waiting.erase(it);
                // The answer that was held back arrives now, after its transfer was given up.
                if (in && !late.empty()) {
                    in_pipe.insert(in_pipe.end(), late.begin(), late.end());
                    late.clear();
                    Deliver();
                }
                return 0;
            }
            // Nothing waiting under that address: the transfer is unknown or has completed already
            // and is to be reaped.
            return Fail(error, EINVAL);
        }
        default:
            return Fail(error, ENOTTY);
    }
}

// Returns 0 once the transfer is accepted, even if it stalls; the outcome is read when it is
// reaped. A refused transfer is neither recorded nor queued.
long Gadget::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg, int& error) {
    UMockdevIoctlData* ud = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    usbdevfs_urb* u = UrbOf(ud);
    if (u->type != USBDEVFS_URB_TYPE_BULK || u->buffer_length < 0) return Fail(error, EINVAL);
    // Only an endpoint of the current alternate setting of the active configuration.
    if (!EndpointActive(u->endpoint)) return Fail(error, ENOENT);
    if (int e = Claim(client)) return Fail(error, e);  // usbfs claims an unclaimed interface
    UMockdevIoctlData* buf = umockdev_ioctl_data_resolve(
        ud, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(u->buffer_length), nullptr);
    Urb w{client, ud, buf, 0};
    // The block has to outlast this ioctl; Reap or Vanished drops the reference.
    g_object_ref(ud);
    EmulatedUsbDevice::Submitted record{(u->endpoint & 0x80) != 0, u->buffer_length, {}};
    // At most the first 4 bytes are kept, fewer for a shorter message; an IN transfer has no data
    // yet.
    if (!record.in) record.head.assign(buf->data, buf->data + std::min(u->buffer_length, 4));
    submitted.push_back(std::move(record));
    bool& halted = record.in ? halted_in : halted_out;
    bool& stall = record.in ? stall_in : stall_out;
    if (halted || stall) {
        // The device answers with STALL; the endpoint stays halted until the host clears it.
        stall = false;
        halted = true;
        Complete(w, -EPIPE);
    } else if (u->endpoint == kEndpointOut && !stopped_reading) {
        HandleOut(buf->data, static_cast<size_t>(u->buffer_length));
        w.filled = u->buffer_length;
        Complete(w, 0);
    } else {
        // An IN transfer waits for packets. An OUT transfer gets here only after the chip has
        // stopped reading, and stays until it is discarded, the device is unplugged or its client
        // closes the node.
        waiting.push_back(w);
    }
    // Needed in both directions: an OUT message may have queued the answer to an IN transfer
    // already waiting, and a new IN transfer may find packets ready.
    Deliver();
    return 0;
}

long Gadget::Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, int& error) {
    std::deque<Urb>& ready = reapable[client];
    // Answered at once for the blocking request as well, so this emulation never waits inside the
    // lock.
    if (ready.empty()) return Fail(error, EAGAIN);
    Urb w = ready.front();
    ready.pop_front();
    UMockdevIoctlData* where = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    // The client receives the address of its own URB, which tells it which transfer ended. This
    // comes before the reference is dropped.
    umockdev_ioctl_data_set_ptr(where, 0, w.urb);
    g_object_unref(w.urb);
    return 0;
}

// The opener closed its node (or its process ended).
void Gadget::Vanished(UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> lock(bus_state->mutex);
    if (claim_holder == client) Release();
    // The transfers are dropped without being completed, as nobody is left to reap them.
    for (auto it = waiting.begin(); it != waiting.end();) {
        if (it->client == client) {
            g_object_unref(it->urb);
            it = waiting.erase(it);
        } else {
            ++it;
        }
    }
    for (Urb& r : reapable[client]) g_object_unref(r.urb);
    reapable.erase(client);
    // A later client could be allocated at the same address; an entry left in `gone` would make it
    // fail with ENODEV.
    gone.erase(client);
    clients.erase(client);
}

// Creates the device and its node, then sets the state a fresh plugging in starts from. A failure
// aborts the whole test program.
void EmulatedUsbDevice::State::Attach(Gadget& g) {
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(
            testbed, DeviceRecord(g.ids, g.shape, g.bus, g.device, g.port).c_str(), &err)) {
        std::fprintf(stderr, "umockdev: %s\n", err->message);
        std::abort();
    }
    char path[64];
    std::snprintf(path, sizeof path, "/sys/devices/pci0000:00/usb%u/%u-%d", g.bus, g.bus, g.port);
    g.syspath = path;
    UMockdevIoctlBase* ioctl = umockdev_ioctl_base_new();
    handlers.emplace_back(g.Node(), ioctl);
    g_signal_connect(
        ioctl, "handle-ioctl",
        G_CALLBACK(+[](UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self) -> gboolean {
            int error = 0;
            // Ioctl has released the mutex by the time the answer is sent on the next line.
            long r = static_cast<Gadget*>(self)->Ioctl(c, error);
            umockdev_ioctl_client_complete(c, r, error);
            return TRUE;
        }),
        &g);
    g_signal_connect(ioctl, "client-connected",
                     G_CALLBACK(+[](UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self) {
                         auto* gadget = static_cast<Gadget*>(self);
                         std::lock_guard<std::mutex> lock(gadget->bus_state->mutex);
                         // Detach needs this list to know whose later requests must fail.
                         gadget->clients.insert(c);
                     }),
                     &g);
    g_signal_connect(ioctl, "client-vanished",
                     G_CALLBACK(+[](UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self) {
                         static_cast<Gadget*>(self)->Vanished(c);
                     }),
                     &g);
    if (!umockdev_testbed_attach_ioctl(testbed, g.Node().c_str(), ioctl, &err)) {
        std::fprintf(stderr, "umockdev: %s\n", err->message);
        std::abort();
    }
    // Counters, the transfer record, requested stalls and a bound kernel driver are not reset;
    // they carry over when the device is plugged in again.
    std::lock_guard<std::mutex> lock(mutex);
    g.plugged = true;
    g.stopped_reading = false;
    g.in_pipe.clear();
    g.late.clear();
    g.active_configuration = g.shape.active_configuration;
    g.alternate = 0;
    g.halted_in = g.halted_out = false;
}

void EmulatedUsbDevice::State::Detach(Gadget& g) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!g.plugged) return;
        g.plugged = false;
        // The transfers become reapable before their openers are moved to `gone`, so each can
        // collect -ESHUTDOWN before it sees ENODEV.
        g.EndWaiting(-ESHUTDOWN);
        g.gone.insert(g.clients.begin(), g.clients.end());
        g.clients.clear();
        g.claim_holder = nullptr;
    }
    // The node's handler stays, answering its openers' requests with ENODEV.
    umockdev_testbed_remove_device(testbed, g.syspath.c_str());
}

EmulatedUsbDevice::EmulatedUsbDevice(ktsim::MessageHandler handler, UsbIds ids, uint8_t bus,
                                     uint8_t device, UsbShape shape)
    : state_(std::make_unique<State>()) {
    state_->testbed = umockdev_testbed_new();
    auto g = std::make_unique<Gadget>();
    // The gadget is filled in completely before Attach, since its node can be opened from then on.
    g->bus_state = state_.get();
    g->handler = std::move(handler);
    g->ids = ids;
    g->shape = shape;
    g->bus = bus;
    g->device = device;
    state_->gadgets.push_back(std::move(g));
    state_->Attach(state_->Scanner());
}

EmulatedUsbDevice::~EmulatedUsbDevice() {
    // Devices go first, then the handlers whose callbacks point at the gadgets, then the testbed;
    // the gadgets are freed last, along with `state_`.
    for (auto& g : state_->gadgets) state_->Detach(*g);
    state_->DetachHandlers();
    g_object_unref(state_->testbed);
}

int EmulatedUsbDevice::AddOtherDevice(UsbIds ids, uint8_t device, UsbShape shape) {
    auto g = std::make_unique<Gadget>();
    g->bus_state = state_.get();
    g->ids = ids;
    g->shape = shape;
    g->bus = state_->Scanner().bus;
    g->device = device;
    // The first other device gets port 1 + 1 + 6 = 8, the next 9, clear of the scanner's port 1.
    g->port = 1 + static_cast<int>(state_->gadgets.size()) + 6;
    state_->gadgets.push_back(std::move(g));
    state_->Attach(*state_->gadgets.back());
    // The index to pass as `which`; the scanner is 0, so the first device added is 1.
    return static_cast<int>(state_->gadgets.size()) - 1;
}

std::string EmulatedUsbDevice::Name() const {
    char s[16];
    // Decimal bus and device numbers, such as usb:001:005. The name changes when the device is
    // plugged in again, whereas the one by ids stays.
    std::snprintf(s, sizeof s, "usb:%03u:%03u", state_->Scanner().bus, state_->Scanner().device);
    return s;
}

std::string EmulatedUsbDevice::IdName() const {
    char s[16];
    std::snprintf(s, sizeof s, "usb:%04x:%04x", state_->Scanner().ids.vendor,
                  state_->Scanner().ids.product);
    return s;
}

UsbIds EmulatedUsbDevice::Ids() const { return state_->Scanner().ids; }

void EmulatedUsbDevice::Unplug() { state_->Detach(state_->Scanner()); }

// Expects an Unplug before it. The device number goes up by one, say from 5 to 6, so the new node
// is separate from the old one, whose openers keep getting ENODEV. No other device on the bus may
// already have that number.
void EmulatedUsbDevice::Plug() {
    Gadget& g = state_->Scanner();
    g.device = static_cast<uint8_t>(g.device + 1);
    state_->Attach(g);
}

std::vector<EmulatedUsbDevice::Submitted> EmulatedUsbDevice::Transfers(int which) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A copy, so the caller can look at it while transfers go on; an index out of range throws.
    return state_->gadgets.at(static_cast<size_t>(which))->submitted;
}

void EmulatedUsbDevice::BindKernelDriver(const char* name, int refuse_errno, int which) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    Gadget& g = *state_->gadgets.at(static_cast<size_t>(which));
    g.kernel_driver = name;
    // Set without regard to a claim already held, so bind the driver before the client opens the
    // interface.
    g.kernel_driver_bound = true;
    g.refuse_detach = refuse_errno;
}

bool EmulatedUsbDevice::KernelDriverBound(int which) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->gadgets.at(static_cast<size_t>(which))->kernel_driver_bound;
}

void EmulatedUsbDevice::SplitAnswers(int first_piece) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Stays in force for all following answers until it is set back to 0; packets already queued
    // are not cut again.
    state_->Scanner().split_first = first_piece;
}

void EmulatedUsbDevice::EndAnswersWithZeroLengthPacket(bool on) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->Scanner().zero_length_end = on;
}

void EmulatedUsbDevice::StallOnce(bool in) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    (in ? state_->Scanner().stall_in : state_->Scanner().stall_out) = true;
}

void EmulatedUsbDevice::DelayNextAnswer(std::function<void()> held) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->Scanner().delay_next = true;
    state_->Scanner().on_held = std::move(held);
}

// Counts transfers of all devices that are still waiting or have completed without being reaped,
// so 0 means that clients left none behind.
int EmulatedUsbDevice::OutstandingTransfers() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    size_t n = 0;
    for (auto& g : state_->gadgets) {
        n += g->waiting.size();
        for (auto& [client, urbs] : g->reapable) n += urbs.size();
    }
    return static_cast<int>(n);
}

int EmulatedUsbDevice::ClaimsHeld() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->Scanner().claim_holder != nullptr ? 1 : 0;
}

int EmulatedUsbDevice::ClaimsRefused() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->Scanner().claims_refused;
}

int EmulatedUsbDevice::ClaimsGranted() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->Scanner().claims_granted;
}

int EmulatedUsbDevice::HaltsCleared() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->Scanner().halts_cleared;
}

bool EmulatedUsbDevice::Halted(bool in) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A stall that was requested but has not yet met a transfer does not show here.
    return in ? state_->Scanner().halted_in : state_->Scanner().halted_out;
}

uint8_t EmulatedUsbDevice::ActiveConfiguration() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->Scanner().active_configuration;
}

uint8_t EmulatedUsbDevice::AlternateSetting() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->Scanner().alternate;
}

bool UnderUmockdev() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

namespace {

// Re-starts the test binary with the preload library, before main, so that libusb in this
// process (and in every process it starts) sees the emulated bus.
__attribute__((constructor)) void RestartUnderUmockdev(int, char** argv, char**) {
    // The first test ends the cycle: the restarted process has the library in LD_PRELOAD and goes
    // on to main. The second variable lets a user turn the restart off.
    if (UnderUmockdev() || std::getenv("KTSCAN_NO_UMOCKDEV_RESTART") != nullptr) return;
    std::string preload = "libumockdev-preload.so.0";
    // Libraries that were already preloaded are kept, after umockdev's.
    if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old)
        preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // A sanitizer runtime then is not the first library; that is expected here.
    std::string asan = "verify_asan_link_order=0";
    if (const char* old = std::getenv("ASAN_OPTIONS"); old != nullptr && *old)
        asan = std::string(old) + ":" + asan;
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    // Returns only on failure; the message is then printed and the tests run on in this process
    // without the emulated bus.
    execv("/proc/self/exe", argv);
    std::perror("re-starting under umockdev");
}

}  // namespace
}  // namespace kt::test
