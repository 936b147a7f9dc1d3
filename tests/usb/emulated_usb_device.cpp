/*
 * Puts a fake scanner on an emulated USB bus and answers the usbfs requests that a client such as
 * libusb sends to its device node. Each request arrives as a umockdev signal and ends in
 * State::Ioctl. A bulk OUT transfer goes to the message handler at once, and a reply to a read
 * command is queued as bytes that fill waiting bulk IN transfers. Finished transfers stay with
 * their opener until it reaps them. One mutex guards this traffic and the unplug. Before main, the
 * process restarts itself with the umockdev preload library, without which the bus would not be
 * seen.
 */
#include "emulated_usb_device.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kt::test {
namespace {

// Submit accepts these two addresses and no others. They also stand in the descriptors built by
// DeviceRecord, so both places must change together. Bit 0x80 marks the IN direction.
constexpr uint8_t kEndpointOut = 0x01;
constexpr uint8_t kEndpointIn = 0x82;

// A submitted transfer: the client's URB (resolved, with its buffer) until it is reaped.
struct Urb {
    UMockdevIoctlClient* client = nullptr;
    // The reference is taken in Submit and dropped in Reap, or in Vanished if the opener leaves
    // first. Moving an Urb between the lists passes that one reference along.
    UMockdevIoctlData* urb = nullptr;  // holds a reference
    UMockdevIoctlData* buffer = nullptr;
};

// The data must have been resolved with at least the size of a usbdevfs_urb, as Submit does.
usbdevfs_urb* UrbOf(UMockdevIoctlData* d) { return reinterpret_cast<usbdevfs_urb*>(d->data); }

// USB descriptors store 16-bit fields low byte first, so 0x1234 becomes "3412".
std::string Hex16Le(uint16_t v) {
    char s[8];
    std::snprintf(s, sizeof s, "%02X%02X", v & 0xFF, v >> 8);
    return s;
}

// Builds the text record from which umockdev creates the device: its path, node, udev properties,
// sysfs attributes and binary descriptors. The port appears in the path alone, so two devices on
// one bus need different ports as well as different device numbers.
std::string DeviceRecord(UsbIds ids, uint8_t bus, uint8_t device, int port) {
    char node[40], head[512];
    std::snprintf(node, sizeof node, "bus/usb/%03u/%03u", bus, device);
    std::snprintf(head, sizeof head,
                  "P: /devices/pci0000:00/usb%u/%u-%d\nN: %s\nE: DEVNAME=/dev/%s\n"
                  "E: DEVTYPE=usb_device\nE: DRIVER=usb\nE: SUBSYSTEM=usb\nE: BUSNUM=%03u\n"
                  "E: DEVNUM=%03u\nA: busnum=%u\nA: devnum=%u\nA: idVendor=%04x\n"
                  "A: idProduct=%04x\nA: speed=480\nA: bConfigurationValue=1\n"
                  "A: bNumInterfaces= 1\n",
                  bus, bus, port, node, node, bus, device, bus, device, ids.vendor, ids.product);
    // Device, configuration, one vendor-class interface with a bulk OUT and a bulk IN
    // endpoint of 512 bytes (high speed).
    std::string descriptors = "12010002FF000040" + Hex16Le(ids.vendor) + Hex16Le(ids.product) +
                              "0001000000010902200001010080FA0904000002FFFFFF00"
                              "0705010200020007058202000200";
    return std::string(head) + "H: descriptors=" + descriptors + "\n";
}

}  // namespace

// Ioctl, Vanished and Detach take the mutex; Deliver, EndWaiting, Takes, HandleOut, Submit and
// Reap run with it already held and must not lock it again, since it is not recursive. The message
// handler is also called under it, so a handler that called a locking method of EmulatedUsbDevice
// would deadlock.
struct EmulatedUsbDevice::State {
    ktsim::MessageHandler handler;
    UsbIds ids;
    uint8_t bus = 1;
    uint8_t device = 5;
    int port = 1;
    UMockdevTestbed* testbed = nullptr;
    // Grows by one with each Attach and is emptied by DetachHandlers alone, so openers of an
    // earlier node still get answers after a replug.
    std::vector<std::pair<std::string, UMockdevIoctlBase*>> handlers;  // node and its handler
    std::string syspath;

    mutable std::mutex mutex;
    // Lets Detach run twice without harm, as when a test unplugs the device and the destructor
    // follows.
    bool plugged = false;
    bool stopped_reading = false;            // the chip takes no more messages
    std::set<UMockdevIoctlClient*> clients;  // openers of the node now plugged
    std::set<UMockdevIoctlClient*> gone;     // openers of a node that was unplugged
    UMockdevIoctlClient* claim_holder = nullptr;
    int claims_refused = 0;
    std::vector<EmulatedUsbDevice::Submitted> submitted;
    // The name outlives a disconnect, so that a later connect request can bind the same driver
    // again.
    std::string kernel_driver;  // the driver bound to the interface, if any
    bool kernel_driver_bound = false;
    // A plain byte stream without message borders: one IN transfer may take the end of one answer
    // and the start of the next.
    std::deque<uint8_t> in_fifo;  // answers not yet taken by a bulk IN transfer
    std::vector<Urb> waiting;     // submitted, not complete
    std::map<UMockdevIoctlClient*, std::deque<Urb>> reapable;

    std::string Node() const {
        char s[40];
        std::snprintf(s, sizeof s, "/dev/bus/usb/%03u/%03u", bus, device);
        return s;
    }

    // With the mutex held: completes the waiting IN transfers from the FIFO.
    void Deliver() {
        // Oldest transfer first. With 10 bytes queued and two IN transfers of 4 bytes waiting,
        // each gets 4 and 2 bytes stay for the next one. A short answer completes a transfer with
        // fewer bytes than it asked for.
        for (auto it = waiting.begin(); it != waiting.end() && !in_fifo.empty();) {
            usbdevfs_urb* u = UrbOf(it->urb);
            // OUT transfers wait in the same list once the scanner has stopped reading; answers
            // must pass them by.
            if (!(u->endpoint & 0x80)) {
                ++it;
                continue;
            }
            size_t n = std::min<size_t>(in_fifo.size(), static_cast<size_t>(u->buffer_length));
            std::copy_n(in_fifo.begin(), n, it->buffer->data);
            in_fifo.erase(in_fifo.begin(), in_fifo.begin() + static_cast<std::ptrdiff_t>(n));
            u->actual_length = static_cast<int>(n);
            u->status = 0;
            reapable[it->client].push_back(*it);
            it = waiting.erase(it);
        }
    }

    // With the mutex held: ends every waiting transfer with `status`.
    void EndWaiting(int status) {
        // The transfers move to the reapable lists instead of being dropped, because the opener
        // still has to collect them and their references are released there.
        for (Urb& w : waiting) {
            UrbOf(w.urb)->status = status;
            UrbOf(w.urb)->actual_length = 0;
            reapable[w.client].push_back(w);
        }
        waiting.clear();
    }

    // One interface, one holder: the first opener to claim or to submit gets it and may ask again,
    // while another is refused and counted until the holder releases it, closes its node or the
    // device is unplugged.
    bool Takes(UMockdevIoctlClient* c) {
        if (claim_holder == c) return true;
        if (claim_holder != nullptr) {
            ++claims_refused;
            return false;
        }
        claim_holder = c;  // usbfs claims the interface of a transfer on an unclaimed one
        return true;
    }

    // One bulk OUT transfer: one message to the scanner.
    void HandleOut(const uint8_t* bytes, size_t count) {
        ktsim::HostMessage msg = ktsim::ParseHostMessage({bytes, count});
        std::vector<uint8_t> reply;
        ktsim::Reaction r = handler(msg, reply);
        if (r == ktsim::Reaction::StopReading) stopped_reading = true;
        // The reply is queued for a valid read command that the handler lets continue; in other
        // cases whatever the handler wrote to it is discarded.
        if (r == ktsim::Reaction::Continue && msg.valid && msg.command == ktsim::HostCommand::Read)
            in_fifo.insert(in_fifo.end(), reply.begin(), reply.end());
    }

    // Returns the ioctl's result and puts the errno in error; the signal handler in Attach passes
    // both to the client. The lock is held for the whole request, so requests of several openers
    // are handled one after another.
    long Ioctl(UMockdevIoctlClient* client, int& error) {
        gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::lock_guard<std::mutex> lock(mutex);
        error = 0;
        // Checked before the switch, so that an opener of the old node cannot claim or submit on
        // the device that was plugged in after it.
        if (gone.count(client)) {
            // Reaping what ended with the unplug still works; then ENODEV, as the kernel does.
            if ((request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) &&
                !reapable[client].empty())
                return Reap(client, arg, error);
            error = ENODEV;
            return -1;
        }
        switch (request) {
            case USBDEVFS_GET_CAPABILITIES: {
                // The argument holds a pointer into the client's memory; resolving it gives a
                // local block of the stated size that stands for what it points to.
                UMockdevIoctlData* d =
                    umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
                // A client such as libusb reads these bits to decide how to split a long transfer
                // into URBs.
                uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
                std::memcpy(d->data, &caps, sizeof caps);
                return 0;
            }
            case USBDEVFS_GETDRIVER: {
                if (!kernel_driver_bound) {
                    error = ENODATA;  // no kernel driver bound
                    return -1;
                }
                UMockdevIoctlData* d =
                    umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
                auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
                std::snprintf(g->driver, sizeof g->driver, "%s", kernel_driver.c_str());
                return 0;
            }
            case USBDEVFS_IOCTL: {
                UMockdevIoctlData* d =
                    umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
                auto* io = reinterpret_cast<usbdevfs_ioctl*>(d->data);
                // This request wraps a second code meant for the interface's driver. A disconnect
                // succeeds while a driver is bound; repeating it ends in ENODATA below.
                if (io->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT) &&
                    kernel_driver_bound) {
                    kernel_driver_bound = false;
                    return 0;
                }
                if (io->ioctl_code == static_cast<int>(USBDEVFS_CONNECT) &&
                    !kernel_driver.empty()) {
                    kernel_driver_bound = true;
                    return 0;
                }
                error = ENODATA;
                return -1;
            }
            case USBDEVFS_CLAIMINTERFACE:
                if (Takes(client)) return 0;
                error = EBUSY;
                return -1;
            case USBDEVFS_RELEASEINTERFACE:
                if (claim_holder != client) {
                    error = EINVAL;
                    return -1;
                }
                claim_holder = nullptr;
                return 0;
            // Both succeed and change nothing: queued answers stay, and a scanner that stopped
            // reading stays so until the next Attach.
            case USBDEVFS_CLEAR_HALT:
            case USBDEVFS_RESET:
                return 0;
            case USBDEVFS_SUBMITURB:
                return Submit(client, arg, error);
            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY:
                return Reap(client, arg, error);
            case USBDEVFS_DISCARDURB: {
                // Here the argument is not a pointer to fetch from but the address of the URB in
                // the client's own memory. The opener is compared too, since two processes may use
                // the same address.
                gulong address = *reinterpret_cast<gulong*>(arg->data);
                for (auto it = waiting.begin(); it != waiting.end(); ++it) {
                    if (it->client != client || it->urb->client_addr != address) continue;
                    // A cancelled transfer still has to be reaped, and its status tells the client
                    // why it ended. One that has already completed is no longer in the waiting
                    // list and gives EINVAL.
                    UrbOf(it->urb)->status = -ENOENT;
                    UrbOf(it->urb)->actual_length = 0;
                    reapable[client].push_back(*it);
                    waiting.erase(it);
                    return 0;
                }
                error = EINVAL;
                return -1;
            }
            default:
                error = ENOTTY;
                return -1;
        }
    }

    long Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg, int& error) {
        UMockdevIoctlData* ud = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        usbdevfs_urb* u = UrbOf(ud);
        // The length is tested for being negative here because it is cast to an unsigned size
        // further down.
        if (u->type != USBDEVFS_URB_TYPE_BULK ||
            (u->endpoint != kEndpointOut && u->endpoint != kEndpointIn) || u->buffer_length < 0) {
            error = EINVAL;
            return -1;
        }
        // Comes before the transfer is recorded, so Transfers() does not list refused ones.
        if (!Takes(client)) {
            error = EBUSY;
            return -1;
        }
        UMockdevIoctlData* buf = umockdev_ioctl_data_resolve(
            ud, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(u->buffer_length), nullptr);
        Urb w{client, ud, buf};
        // The URB outlives this request: it is needed again when the transfer completes and when
        // it is reaped.
        g_object_ref(ud);
        EmulatedUsbDevice::Submitted record{(u->endpoint & 0x80) != 0, u->buffer_length, {}};
        // Keeps up to 4 leading bytes of an OUT message, fewer if it is shorter. An IN buffer
        // holds nothing from the device yet, so its head stays empty.
        if (!record.in) record.head.assign(buf->data, buf->data + std::min(u->buffer_length, 4));
        submitted.push_back(std::move(record));
        if (u->endpoint == kEndpointOut && !stopped_reading) {
            HandleOut(buf->data, static_cast<size_t>(u->buffer_length));
            u->actual_length = u->buffer_length;
            u->status = 0;
            reapable[client].push_back(w);
        } else {
            waiting.push_back(w);
        }
        // Needed on both paths: an OUT read command may have queued an answer for an IN transfer
        // already waiting, and a new IN transfer may find bytes queued before it came.
        Deliver();
        return 0;
    }

    // Hands back the transfer that finished first. Both reap requests come here, so the blocking
    // one does not block either: with nothing finished it gets EAGAIN.
    long Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, int& error) {
        std::deque<Urb>& ready = reapable[client];
        if (ready.empty()) {
            error = EAGAIN;
            return -1;
        }
        Urb w = ready.front();
        ready.pop_front();
        UMockdevIoctlData* where = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        // Writes the address of the client's own URB to where the client asked for it. The
        // reference from Submit is released after that.
        umockdev_ioctl_data_set_ptr(where, 0, w.urb);
        g_object_unref(w.urb);
        return 0;
    }

    // The opener closed its node (or its process ended).
    void Vanished(UMockdevIoctlClient* client) {
        std::lock_guard<std::mutex> lock(mutex);
        if (claim_holder == client) claim_holder = nullptr;
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->client == client) {
                g_object_unref(it->urb);
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
        // Finished but never reaped transfers still hold a reference each.
        for (Urb& r : reapable[client]) g_object_unref(r.urb);
        reapable.erase(client);
        // The pointer must leave both sets: a later client object could get the same address and
        // would then be taken for an opener of an unplugged node.
        gone.erase(client);
        clients.erase(client);
    }

    void Attach() {
        GError* err = nullptr;
        if (!umockdev_testbed_add_from_string(testbed, DeviceRecord(ids, bus, device, port).c_str(),
                                              &err)) {
            std::fprintf(stderr, "umockdev: %s\n", err->message);
            std::abort();
        }
        // Has to match the path in DeviceRecord with /sys in front, because Detach removes the
        // device by this name.
        char path[64];
        std::snprintf(path, sizeof path, "/sys/devices/pci0000:00/usb%u/%u-%d", bus, bus, port);
        syspath = path;
        // A new handler for each plug, since Plug gives the device a new node.
        UMockdevIoctlBase* ioctl = umockdev_ioctl_base_new();
        handlers.emplace_back(Node(), ioctl);
        // The request is completed inside the signal handler, and TRUE tells umockdev that it was
        // dealt with. The plus sign turns the lambda into the plain function pointer that
        // G_CALLBACK casts, so the state travels as user data.
        g_signal_connect(
            ioctl, "handle-ioctl",
            G_CALLBACK(+[](UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self) -> gboolean {
                int error = 0;
                long r = static_cast<State*>(self)->Ioctl(c, error);
                umockdev_ioctl_client_complete(c, r, error);
                return TRUE;
            }),
            this);
        g_signal_connect(ioctl, "client-connected",
                         G_CALLBACK(+[](UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self) {
                             auto* st = static_cast<State*>(self);
                             std::lock_guard<std::mutex> lock(st->mutex);
                             st->clients.insert(c);
                         }),
                         this);
        g_signal_connect(ioctl, "client-vanished",
                         G_CALLBACK(+[](UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self) {
                             static_cast<State*>(self)->Vanished(c);
                         }),
                         this);
        if (!umockdev_testbed_attach_ioctl(testbed, Node().c_str(), ioctl, &err)) {
            std::fprintf(stderr, "umockdev: %s\n", err->message);
            std::abort();
        }
        // Answers queued before an unplug do not reach the new node. The list of transfers and the
        // count of refused claims are kept and run on across replugs.
        std::lock_guard<std::mutex> lock(mutex);
        plugged = true;
        stopped_reading = false;
        in_fifo.clear();
    }

    // Waiting transfers are ended first, then the openers move to gone, so each can still reap
    // what it had and afterwards gets ENODEV. The lock is released before umockdev is called to
    // remove the device.
    void Detach() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!plugged) return;
            plugged = false;
            EndWaiting(-ESHUTDOWN);
            gone.insert(clients.begin(), clients.end());
            clients.clear();
            claim_holder = nullptr;
        }
        // The node's handler stays, answering its openers' requests with ENODEV.
        umockdev_testbed_remove_device(testbed, syspath.c_str());
    }

    void DetachHandlers() {
        for (auto& [node, handler] : handlers) {
            umockdev_testbed_detach_ioctl(testbed, node.c_str(), nullptr);
            g_object_unref(handler);
        }
        handlers.clear();
    }
};

EmulatedUsbDevice::EmulatedUsbDevice(ktsim::MessageHandler handler, UsbIds ids, uint8_t bus,
                                     uint8_t device)
    : state_(std::make_unique<State>()) {
    state_->handler = std::move(handler);
    state_->ids = ids;
    state_->bus = bus;
    state_->device = device;
    state_->testbed = umockdev_testbed_new();
    // Last, because the record and the node name are built from the fields set above.
    state_->Attach();
}

// The order matters: detaching the handlers still uses the testbed, so its reference goes last.
EmulatedUsbDevice::~EmulatedUsbDevice() {
    state_->Detach();
    state_->DetachHandlers();
    g_object_unref(state_->testbed);
}

// Uses port 7 to keep its path apart from the scanner's port 1. No request handler is attached, so
// the device is there to be listed, not to be talked to.
void EmulatedUsbDevice::AddOtherDevice(UsbIds ids, uint8_t device) {
    GError* err = nullptr;
    umockdev_testbed_add_from_string(state_->testbed,
                                     DeviceRecord(ids, state_->bus, device, 7).c_str(), &err);
}

// Names the device by bus and device number, "usb:001:005" for bus 1 and device 5. It changes with
// each Plug, while IdName stays the same.
std::string EmulatedUsbDevice::Name() const {
    char s[16];
    std::snprintf(s, sizeof s, "usb:%03u:%03u", state_->bus, state_->device);
    return s;
}

std::string EmulatedUsbDevice::IdName() const {
    char s[16];
    std::snprintf(s, sizeof s, "usb:%04x:%04x", state_->ids.vendor, state_->ids.product);
    return s;
}

UsbIds EmulatedUsbDevice::Ids() const { return state_->ids; }

void EmulatedUsbDevice::Unplug() { state_->Detach(); }

// A replugged device gets a new number, as on a real bus, so node 005 becomes 006 and a name kept
// from before no longer finds it. Unplug has to come first, because the port and with it the path
// are the same.
void EmulatedUsbDevice::Plug() {
    state_->device = static_cast<uint8_t>(state_->device + 1);
    state_->Attach();
}

std::vector<EmulatedUsbDevice::Submitted> EmulatedUsbDevice::Transfers() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Returns a copy made under the lock, so the caller can look through it while transfers go on.
    return state_->submitted;
}

void EmulatedUsbDevice::BindKernelDriver(const char* name) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->kernel_driver = name;
    state_->kernel_driver_bound = true;
}

bool EmulatedUsbDevice::KernelDriverBound() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->kernel_driver_bound;
}

// Counts waiting transfers and finished ones not yet reaped, over all openers; zero means that the
// client has collected all it submitted.
int EmulatedUsbDevice::OutstandingTransfers() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    size_t n = state_->waiting.size();
    for (auto& [client, urbs] : state_->reapable) n += urbs.size();
    return static_cast<int>(n);
}

int EmulatedUsbDevice::ClaimsHeld() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->claim_holder != nullptr ? 1 : 0;
}

int EmulatedUsbDevice::ClaimsRefused() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->claims_refused;
}

bool UnderUmockdev() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

namespace {

// Re-starts the test binary with the preload library, before main, so that libusb in this
// process (and in every process it starts) sees the emulated bus.
__attribute__((constructor)) void RestartUnderUmockdev(int, char** argv, char**) {
    // The first test ends the recursion: the restarted process finds the library in LD_PRELOAD and
    // goes on to main. The environment variable turns the restart off altogether.
    if (UnderUmockdev() || std::getenv("KTSCAN_NO_UMOCKDEV_RESTART") != nullptr) return;
    // Libraries already being preloaded are kept, behind this one.
    std::string preload = "libumockdev-preload.so.0";
    if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old)
        preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // A sanitizer runtime then is not the first library; that is expected here.
    std::string asan = "verify_asan_link_order=0";
    if (const char* old = std::getenv("ASAN_OPTIONS"); old != nullptr && *old)
        asan = std::string(old) + ":" + asan;
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    // Does not return on success. If it fails, the message is printed and the tests run on in this
    // process without the emulated bus.
    execv("/proc/self/exe", argv);
    std::perror("re-starting under umockdev");
}

}  // namespace
}  // namespace kt::test
