// usbprobe: a plain libusb client of the KT48xvLQ, for checking the USB testbed from the outside.
// It frames USB-MIDI packets itself rather than through the product's code, so that a framing
// fault on either side shows.
//
//   usbprobe list                      one line per device: "<bus>-<address> <serial> <vendor|midi>"
//   usbprobe ask [N [REQUEST [K [SIZE]]]]
//                                      sends REQUEST (hex; default: the model name) to device N in
//                                      serial order and prints K replies (default 1): "reply <hex>",
//                                      reading SIZE bytes a transfer (default 64, one packet)
//   usbprobe busy                      claims device 0 through two handles
//   usbprobe replug [FILE]             sends the update-mode entry and follows the device out and back;
//                                      with FILE, waits for it to exist before sending
//   usbprobe watch FILE                creates FILE once it listens for hotplug events, then follows
//                                      device 0 out and back without opening it:
//                                      "watch: left <yes|no>, arrived <yes|no>, address before A after B"
//   usbprobe idle MS                   waits MS ms with a read pending; prints the CPU time it used
//   usbprobe interfaces                device 0's interfaces: class, endpoints and the streaming
//                                      interfaces an AudioControl header names; then, while one handle
//                                      holds the message interface, what a second handle gets claiming
//                                      each interface and transferring on the other interfaces' endpoints
//   usbprobe faults K                  sends K model-name requests to device 0 one at a time: for each
//                                      transfer "<out|in> I: <transfer status> <length>", after a stall
//                                      one more transfer and "clear <out|in>: <result>"; sends the rest
//                                      of a request taken in part; reads a reply only when the request
//                                      went out whole, up to "reply <hex>" or a failed read and
//                                      "part <hex>" of the reply's bytes it brought
//
// A failing step prints "<step>: <libusb error name>" and the probe exits with 1.
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kVendorId = 0x0499;
constexpr std::uint16_t kProductId = 0x170F;
constexpr unsigned kTimeoutMs = 3000;
// Reads for one reply in "faults", stalls included.
constexpr int kMaxReads = 8;
const char kModelNameRequest[] = "F043303E14007001F7";
const char kUpdateModeEntryRequest[] = "F043303E1400700A01F7";

struct Port
{
    int interface = -1;
    std::uint8_t in = 0;
    std::uint8_t out = 0;
    bool midi = false;
};

struct Device
{
    libusb_device *device = nullptr;
    std::string serial;
};

// A failed step ends the probe.
[[noreturn]] void fail(const char *step, int error)
{
    printf("%s: %s\n", step, libusb_error_name(error));
    exit(1);
}

// libusb's own name for 0 covers transfer statuses as well.
const char *nameOf(int result)
{
    return result == 0 ? "LIBUSB_SUCCESS" : libusb_error_name(result);
}

void check(const char *step, int result)
{
    if (result < 0)
        fail(step, result);
}

Bytes fromHex(const char *text)
{
    Bytes bytes;
    for (std::size_t i = 0; text[i] && text[i + 1]; i += 2)
        bytes.push_back(std::uint8_t(std::stoi(std::string(text + i, 2), nullptr, 16)));
    return bytes;
}

std::string toHex(const Bytes &bytes)
{
    std::string text;
    char hex[4];
    for (std::uint8_t b : bytes) {
        snprintf(hex, sizeof hex, text.empty() ? "%02X" : " %02X", b);
        text += hex;
    }
    return text;
}

// System-exclusive bytes as USB-MIDI 1.0 packets on cable 0: code index 4 for three bytes that go
// on, 5, 6 or 7 for the last one, two or three.
Bytes toPackets(const Bytes &message)
{
    Bytes packets;
    for (std::size_t at = 0; at < message.size(); at += 3) {
        const std::size_t count = std::min<std::size_t>(3, message.size() - at);
        const bool last = at + count == message.size();
        packets.push_back(std::uint8_t(last ? 4 + count : 4));
        for (std::size_t i = 0; i < 3; ++i)
            packets.push_back(i < count ? message[at + i] : 0);
    }
    return packets;
}

void appendFromPackets(const std::uint8_t *packets, int length, Bytes *bytes)
{
    for (int at = 0; at + 4 <= length; at += 4) {
        const int codeIndex = packets[at] & 0x0F;
        const int count = codeIndex == 4 || codeIndex == 7 ? 3 : codeIndex == 6 ? 2 : codeIndex == 5 ? 1 : 0;
        bytes->insert(bytes->end(), packets + at + 1, packets + at + 1 + count);
    }
}

// The interface with the bulk endpoints, and whether it is a MIDI streaming one. As the product
// does, a MIDI streaming one is taken before a vendor-specific one.
Port portOf(libusb_device *device)
{
    Port port;
    libusb_config_descriptor *config = nullptr;
    check("config descriptor", libusb_get_active_config_descriptor(device, &config));
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface_descriptor &setting = config->interface[i].altsetting[0];
        Port candidate;
        candidate.interface = setting.bInterfaceNumber;
        candidate.midi = setting.bInterfaceClass == 1 && setting.bInterfaceSubClass == 3;
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
            const std::uint8_t address = setting.endpoint[e].bEndpointAddress;
            if ((setting.endpoint[e].bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_BULK)
                (address & 0x80 ? candidate.in : candidate.out) = address;
        }
        if (candidate.in && candidate.out && (port.interface < 0 || (candidate.midi && !port.midi)))
            port = candidate;
    }
    libusb_free_config_descriptor(config);
    return port;
}

std::string serialOf(libusb_device *device, int *error)
{
    libusb_device_descriptor descriptor;
    libusb_get_device_descriptor(device, &descriptor);
    libusb_device_handle *handle = nullptr;
    *error = libusb_open(device, &handle);
    if (*error < 0)
        return {};
    unsigned char text[128] = {};
    *error = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text);
    libusb_close(handle);
    return *error < 0 ? std::string() : std::string(reinterpret_cast<char *>(text));
}

// Our devices, ordered by serial number (by address where it cannot be read).
std::vector<Device> findDevices(libusb_context *context, bool withSerials)
{
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    check("device list", int(count));
    std::vector<Device> devices;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor;
        libusb_get_device_descriptor(list[i], &descriptor);
        if (descriptor.idVendor != kVendorId || descriptor.idProduct != kProductId)
            continue;
        Device d;
        d.device = libusb_ref_device(list[i]);
        int error = 0;
        if (withSerials)
            d.serial = serialOf(d.device, &error);
        if (error < 0)
            d.serial = libusb_error_name(error);
        devices.push_back(d);
    }
    libusb_free_device_list(list, 1);
    std::sort(devices.begin(), devices.end(), [](const Device &a, const Device &b) {
        return a.serial != b.serial ? a.serial < b.serial
                                    : libusb_get_device_address(a.device) < libusb_get_device_address(b.device);
    });
    return devices;
}

libusb_device_handle *openAndClaim(libusb_device *device, const Port &port)
{
    libusb_device_handle *handle = nullptr;
    check("open", libusb_open(device, &handle));
    check("claim", libusb_claim_interface(handle, port.interface));
    return handle;
}

void send(libusb_device_handle *handle, const Port &port, const Bytes &message)
{
    Bytes wire = port.midi ? toPackets(message) : message;
    int sent = 0;
    check("write", libusb_bulk_transfer(handle, port.out, wire.data(), int(wire.size()), &sent, kTimeoutMs));
}

// Reads transfers of readSize bytes, so that a longer reply takes several, until count whole
// messages have come.
void printReplies(libusb_device_handle *handle, const Port &port, int count, int readSize = 64)
{
    Bytes bytes;
    while (count > 0) {
        std::uint8_t buffer[512];
        int got = 0;
        const int size = std::clamp(readSize, 1, int(sizeof buffer));
        check("read", libusb_bulk_transfer(handle, port.in, buffer, size, &got, kTimeoutMs));
        if (port.midi)
            appendFromPackets(buffer, got, &bytes);
        else
            bytes.insert(bytes.end(), buffer, buffer + got);
        for (auto end = std::find(bytes.begin(), bytes.end(), 0xF7); count > 0 && end != bytes.end();
             end = std::find(bytes.begin(), bytes.end(), 0xF7)) {
            printf("reply %s\n", toHex(Bytes(bytes.begin(), end + 1)).c_str());
            bytes.erase(bytes.begin(), end + 1);
            --count;
        }
    }
}

int list(libusb_context *context)
{
    const std::vector<Device> devices = findDevices(context, true);
    for (const Device &d : devices) {
        printf("%d-%d %s %s\n", libusb_get_bus_number(d.device), libusb_get_device_address(d.device),
               d.serial.c_str(), portOf(d.device).midi ? "midi" : "vendor");
        libusb_unref_device(d.device);
    }
    if (devices.empty())
        printf("no devices\n");
    return 0;
}

int ask(libusb_context *context, std::size_t index, const char *request, int replies, int readSize)
{
    const std::vector<Device> devices = findDevices(context, true);
    if (index >= devices.size())
        fail("find", LIBUSB_ERROR_NOT_FOUND);
    const Port port = portOf(devices[index].device);
    libusb_device_handle *handle = openAndClaim(devices[index].device, port);
    send(handle, port, fromHex(request));
    printReplies(handle, port, replies, readSize);
    libusb_release_interface(handle, port.interface);
    libusb_close(handle);
    for (const Device &d : devices)
        libusb_unref_device(d.device);
    return 0;
}

// A claim belongs to one handle until it is released or the handle is closed. usbfs lets go of a
// closed handle's claims at once; the testbed hears of the close a little later, so that claim is
// tried for up to a second.
int busy(libusb_context *context)
{
    const std::vector<Device> devices = findDevices(context, false);
    if (devices.empty())
        fail("find", LIBUSB_ERROR_NOT_FOUND);
    const Port port = portOf(devices[0].device);
    libusb_device_handle *first = nullptr;
    libusb_device_handle *second = nullptr;
    check("open", libusb_open(devices[0].device, &first));
    check("open", libusb_open(devices[0].device, &second));
    printf("first claim: %s\n", nameOf(libusb_claim_interface(first, port.interface)));
    printf("second claim: %s\n", nameOf(libusb_claim_interface(second, port.interface)));
    check("release", libusb_release_interface(first, port.interface));
    printf("second claim after a release: %s\n", nameOf(libusb_claim_interface(second, port.interface)));
    printf("first claim: %s\n", nameOf(libusb_claim_interface(first, port.interface)));
    libusb_close(second);
    int result = LIBUSB_ERROR_BUSY;
    for (int tries = 0; tries < 100 && result == LIBUSB_ERROR_BUSY; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        result = libusb_claim_interface(first, port.interface);
    }
    printf("first claim after the second closed: %s\n", nameOf(result));
    libusb_close(first);
    for (const Device &d : devices)
        libusb_unref_device(d.device);
    return 0;
}

struct Replug
{
    bool left = false;
    bool arrived = false;
    bool readDone = false;
    int readStatus = -1;
};

int onHotplug(libusb_context *, libusb_device *, libusb_hotplug_event event, void *data)
{
    auto *r = static_cast<Replug *>(data);
    (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT ? r->left : r->arrived) = true;
    return 0;
}

void onRead(libusb_transfer *transfer)
{
    auto *r = static_cast<Replug *>(transfer->user_data);
    r->readDone = true;
    r->readStatus = transfer->status;
}

// Handles events until done() or the timeout.
template<typename Done>
bool waitFor(libusb_context *context, Done done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    while (!done() && std::chrono::steady_clock::now() < end) {
        timeval tick = {0, 10000};
        libusb_handle_events_timeout(context, &tick);
    }
    return done();
}

libusb_hotplug_callback_handle followHotplug(libusb_context *context, Replug *r)
{
    libusb_hotplug_callback_handle callback;
    check("hotplug", libusb_hotplug_register_callback(
                         context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                         LIBUSB_HOTPLUG_NO_FLAGS, kVendorId, kProductId, LIBUSB_HOTPLUG_MATCH_ANY, onHotplug, r,
                         &callback));
    return callback;
}

int replug(libusb_context *context, const char *waitFile)
{
    Replug r;
    const libusb_hotplug_callback_handle callback = followHotplug(context, &r);
    if (waitFile && !waitFor(context, [waitFile] { return access(waitFile, F_OK) == 0; }))
        fail("wait", LIBUSB_ERROR_TIMEOUT);
    std::vector<Device> devices = findDevices(context, false);
    if (devices.empty())
        fail("find", LIBUSB_ERROR_NOT_FOUND);
    const int before = libusb_get_device_address(devices[0].device);
    const Port port = portOf(devices[0].device);
    libusb_device_handle *handle = openAndClaim(devices[0].device, port);
    libusb_unref_device(devices[0].device);

    std::uint8_t buffer[64];
    libusb_transfer *read = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(read, handle, port.in, buffer, sizeof buffer, onRead, &r, 0);
    check("submit", libusb_submit_transfer(read));
    send(handle, port, fromHex(kUpdateModeEntryRequest));
    printf("left: %s\n", waitFor(context, [&r] { return r.left && r.readDone; }) ? "yes" : "no");
    // libusb_error_name names transfer statuses too.
    printf("pending read: %s\n", r.readDone ? libusb_error_name(r.readStatus) : "still pending");
    Bytes request = fromHex(kModelNameRequest);
    if (port.midi)
        request = toPackets(request);
    int sent = 0;
    printf("write after leaving: %s\n",
           libusb_error_name(libusb_bulk_transfer(handle, port.out, request.data(), int(request.size()), &sent, kTimeoutMs)));
    libusb_free_transfer(read);
    libusb_close(handle);

    printf("arrived: %s\n", waitFor(context, [&r] { return r.arrived; }) ? "yes" : "no");
    devices = findDevices(context, false);
    if (devices.empty())
        fail("find again", LIBUSB_ERROR_NOT_FOUND);
    printf("address before %d after %d\n", before, libusb_get_device_address(devices[0].device));
    handle = openAndClaim(devices[0].device, port);
    send(handle, port, fromHex(kModelNameRequest));
    // Back in update mode the device answers the model name and then reports the entry.
    printReplies(handle, port, 2);
    libusb_close(handle);
    libusb_unref_device(devices[0].device);
    libusb_hotplug_deregister_callback(context, callback);
    return 0;
}

// Another client makes the device restart; this one only listens.
int watch(libusb_context *context, const char *readyFile)
{
    Replug r;
    const libusb_hotplug_callback_handle callback = followHotplug(context, &r);
    std::vector<Device> devices = findDevices(context, false);
    if (devices.empty())
        fail("find", LIBUSB_ERROR_NOT_FOUND);
    const int before = libusb_get_device_address(devices[0].device);
    libusb_unref_device(devices[0].device);
    FILE *ready = fopen(readyFile, "w");
    if (!ready)
        fail("ready file", LIBUSB_ERROR_IO);
    fclose(ready);

    const bool left = waitFor(context, [&r] { return r.left; });
    const bool arrived = waitFor(context, [&r] { return r.arrived; });
    devices = findDevices(context, false);
    const std::string after = devices.empty() ? "none" : std::to_string(libusb_get_device_address(devices[0].device));
    printf("watch: left %s, arrived %s, address before %d after %s\n", left ? "yes" : "no", arrived ? "yes" : "no",
           before, after.c_str());
    for (const Device &d : devices)
        libusb_unref_device(d.device);
    libusb_hotplug_deregister_callback(context, callback);
    return 0;
}

long cpuMs()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L
           + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
}

// A read that nothing answers must leave the probe asleep, not polling the node.
int idle(libusb_context *context, int ms)
{
    const std::vector<Device> devices = findDevices(context, false);
    if (devices.empty())
        fail("find", LIBUSB_ERROR_NOT_FOUND);
    const Port port = portOf(devices[0].device);
    libusb_device_handle *handle = openAndClaim(devices[0].device, port);
    std::uint8_t buffer[64];
    int got = 0;
    const long before = cpuMs();
    const int result = libusb_bulk_transfer(handle, port.in, buffer, sizeof buffer, &got, unsigned(ms));
    printf("read: %s\ncpu ms: %ld\n", libusb_error_name(result), cpuMs() - before);
    libusb_close(handle);
    for (const Device &d : devices)
        libusb_unref_device(d.device);
    return 0;
}

// One line for each interface, then the second handle's claims and transfers.
int interfaces(libusb_context *context)
{
    const std::vector<Device> devices = findDevices(context, false);
    if (devices.empty())
        fail("find", LIBUSB_ERROR_NOT_FOUND);
    libusb_device *device = devices[0].device;
    libusb_config_descriptor *config = nullptr;
    check("config descriptor", libusb_get_active_config_descriptor(device, &config));
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface_descriptor &setting = config->interface[i].altsetting[0];
        printf("interface %d %02x/%02x", setting.bInterfaceNumber, setting.bInterfaceClass, setting.bInterfaceSubClass);
        if (setting.bNumEndpoints > 0)
            printf(" endpoints");
        for (int e = 0; e < setting.bNumEndpoints; ++e)
            printf(" %02x", setting.endpoint[e].bEndpointAddress);
        // The AudioControl header: bLength, type, subtype, bcdADC, wTotalLength, bInCollection, baInterfaceNr...
        const unsigned char *header = setting.extra;
        if (setting.bInterfaceClass == 1 && setting.bInterfaceSubClass == 1 && setting.extra_length >= 8
            && header[1] == 0x24 && header[2] == 0x01 && header[0] <= setting.extra_length) {
            printf(" controls");
            for (int k = 0; k < header[7] && 8 + k < header[0]; ++k)
                printf(" %d", header[8 + k]);
        }
        printf("\n");
    }

    const Port port = portOf(device);
    libusb_device_handle *first = openAndClaim(device, port);
    libusb_device_handle *second = nullptr;
    check("open", libusb_open(device, &second));
    printf("first holds %d\n", port.interface);
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const int number = config->interface[i].altsetting[0].bInterfaceNumber;
        printf("second claims %d: %s\n", number, nameOf(libusb_claim_interface(second, number)));
    }
    const Bytes request = toPackets(fromHex(kModelNameRequest));
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface_descriptor &setting = config->interface[i].altsetting[0];
        if (setting.bInterfaceNumber == port.interface)
            continue;
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
            const std::uint8_t address = setting.endpoint[e].bEndpointAddress;
            Bytes buffer = address & 0x80 ? Bytes(64) : request;
            int got = 0;
            const int result = libusb_bulk_transfer(second, address, buffer.data(), int(buffer.size()), &got, kTimeoutMs);
            printf("second transfers on %02x: %s\n", address, nameOf(result));
        }
    }
    libusb_close(second);
    libusb_close(first);
    libusb_free_config_descriptor(config);
    for (const Device &d : devices)
        libusb_unref_device(d.device);
    return 0;
}

struct Outcome
{
    int done = 0;
    int status = LIBUSB_TRANSFER_ERROR;
    int length = 0;
};

void onTransfer(libusb_transfer *transfer)
{
    auto *outcome = static_cast<Outcome *>(transfer->user_data);
    outcome->status = transfer->status;
    outcome->length = transfer->actual_length;
    outcome->done = 1;
}

// One bulk transfer, ending with libusb's own transfer status rather than the error it maps that to.
Outcome transferOnce(libusb_context *context, libusb_device_handle *handle, std::uint8_t endpoint, Bytes *buffer)
{
    Outcome outcome;
    libusb_transfer *transfer = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(transfer, handle, endpoint, buffer->data(), int(buffer->size()), onTransfer, &outcome,
                              kTimeoutMs);
    check("submit", libusb_submit_transfer(transfer));
    // The transfer's timeout ends it at the latest.
    while (!outcome.done)
        libusb_handle_events_completed(context, &outcome.done);
    libusb_free_transfer(transfer);
    return outcome;
}

void print(const char *what, int request, const Outcome &outcome)
{
    printf("%s %d: %s %d\n", what, request,
           outcome.status == 0 ? "LIBUSB_TRANSFER_COMPLETED" : libusb_error_name(outcome.status), outcome.length);
}

// The transfer, printed; after a stall, one more to show the halt holds, then the halt cleared.
Outcome transferShown(libusb_context *context, libusb_device_handle *handle, std::uint8_t endpoint, Bytes *buffer,
                      const char *what, int request)
{
    const Outcome outcome = transferOnce(context, handle, endpoint, buffer);
    print(what, request, outcome);
    if (outcome.status == LIBUSB_TRANSFER_STALL) {
        Bytes again = *buffer;
        print(what, request, transferOnce(context, handle, endpoint, &again));
        printf("clear %s: %s\n", what, nameOf(libusb_clear_halt(handle, endpoint)));
    }
    return outcome;
}

int faults(libusb_context *context, int requests)
{
    const std::vector<Device> devices = findDevices(context, false);
    if (devices.empty())
        fail("find", LIBUSB_ERROR_NOT_FOUND);
    const Port port = portOf(devices[0].device);
    libusb_device_handle *handle = openAndClaim(devices[0].device, port);
    const Bytes request = port.midi ? toPackets(fromHex(kModelNameRequest)) : fromHex(kModelNameRequest);
    for (int i = 1; i <= requests; ++i) {
        Bytes out = request;
        Outcome sent = transferShown(context, handle, port.out, &out, "out", i);
        // Part of it taken: the rest goes in a transfer of its own, as a host that resumes sends it.
        if (sent.length > 0 && sent.length < int(out.size())) {
            out.erase(out.begin(), out.begin() + sent.length);
            sent = transferShown(context, handle, port.out, &out, "out", i);
        }
        // The device lacks part of the request: no reply is coming.
        if (sent.status != LIBUSB_TRANSFER_COMPLETED || sent.length != int(out.size()))
            continue;
        Bytes reply;
        // Bounded: a halt that will not clear must not keep the probe reading.
        for (int reads = 0; reads < kMaxReads && std::find(reply.begin(), reply.end(), 0xF7) == reply.end(); ++reads) {
            Bytes buffer(64);
            const Outcome got = transferShown(context, handle, port.in, &buffer, "in", i);
            if (got.status == LIBUSB_TRANSFER_STALL)
                continue;
            if (port.midi)
                appendFromPackets(buffer.data(), got.length, &reply);
            else
                reply.insert(reply.end(), buffer.begin(), buffer.begin() + got.length);
            if (got.status != LIBUSB_TRANSFER_COMPLETED)
                break;
        }
        const auto end = std::find(reply.begin(), reply.end(), 0xF7);
        if (end != reply.end())
            printf("reply %s\n", toHex(Bytes(reply.begin(), end + 1)).c_str());
        else if (!reply.empty())
            printf("part %s\n", toHex(reply).c_str());
    }
    libusb_close(handle);
    for (const Device &d : devices)
        libusb_unref_device(d.device);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    const std::string command = argc > 1 ? argv[1] : "";
    libusb_context *context = nullptr;
    check("init", libusb_init(&context));
    int result = 2;
    if (command == "list")
        result = list(context);
    else if (command == "ask")
        result = ask(context, argc > 2 ? std::size_t(atoi(argv[2])) : 0, argc > 3 ? argv[3] : kModelNameRequest,
                     argc > 4 ? atoi(argv[4]) : 1, argc > 5 ? atoi(argv[5]) : 64);
    else if (command == "busy")
        result = busy(context);
    else if (command == "replug")
        result = replug(context, argc > 2 ? argv[2] : nullptr);
    else if (command == "watch" && argc > 2)
        result = watch(context, argv[2]);
    else if (command == "idle" && argc > 2)
        result = idle(context, atoi(argv[2]));
    else if (command == "interfaces")
        result = interfaces(context);
    else if (command == "faults" && argc > 2)
        result = faults(context, atoi(argv[2]));
    else
        fprintf(stderr, "usage: usbprobe list | ask [N [REQUEST [K [SIZE]]]] | busy | replug [FILE] | watch FILE\n"
                        "       | idle MS | interfaces | faults K\n");
    libusb_exit(context);
    return result;
}
