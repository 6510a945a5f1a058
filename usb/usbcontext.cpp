/*
 * Owns a libusb context and the worker that runs its events, and follows one watched device as it
 * leaves and returns. startHotplug() has to succeed before deviceObservers() gives anything but
 * null. Destruction and renew() both stop the worker before the context goes. portOpened() sets
 * the place and address to watch; deviceGone() and listed() compare against them under one mutex
 * and write departures and returns to the device log, if there is one.
 */
#include "usbcontext.h"

#include "messages/trace.h"
#include "driverinterface/portfailure.h"
#include "usbdevicerecord.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <thread>

// Waits in libusb for at most this long, so that a stop is seen without an interrupt too.
constexpr int kEventWaitMs = 100;

class UsbContext::EventThread final : public IntervalThread
{
public:
    explicit EventThread(libusb_context *context)
        : IntervalThread(0, "UsbEvents")
        , m_context(context)
    {
        // Started from this body rather than the base constructor, so that process() finds
        // m_context set.
        start();
    }

    ~EventThread() override
    {
        // Cuts the current wait short; the flag set by stop() ends the loop.
        libusb_interrupt_event_handler(m_context);
        stop();
    }

protected:
    void process() override
    {
        // The second field counts microseconds: 100 ms becomes 100000.
        timeval wait{0, kEventWaitMs * 1000};
        const int result = libusb_handle_events_timeout_completed(m_context, &wait, nullptr);
        // An error that comes back at once would otherwise make this worker spin.
        if (result < 0 && result != LIBUSB_ERROR_INTERRUPTED)
            std::this_thread::sleep_for(std::chrono::milliseconds(kEventWaitMs));
    }

private:
    libusb_context *const m_context;
};

// libusb's hotplug callback, which runs on the event worker.
class HotplugEvents
{
public:
    static int LIBUSB_CALL callback(libusb_context *, libusb_device *device, libusb_hotplug_event event, void *usb)
    {
        // A device that left still has its descriptor, as libusb read it at its arrival.
        DeviceIdentity identity = UsbDeviceRecord::placeOf(device);
        // When the descriptor cannot be read, the notice still goes out, with the vendor and
        // product as placeOf() left them.
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS) {
            identity.vendorId = descriptor.idVendor;
            identity.productId = descriptor.idProduct;
        }
        static_cast<UsbContext *>(usb)->m_deviceObservers.notify(event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, identity);
        return 0; // stays registered
    }
};

std::shared_ptr<UsbContext> UsbContext::create(const QString &deviceLogPath, int *libusbError)
{
    libusb_context *context = nullptr;
    const int result = libusb_init(&context);
    if (libusbError)
        *libusbError = result;
    if (result != LIBUSB_SUCCESS)
        return nullptr;
    std::shared_ptr<UsbContext> usb(new UsbContext(context));
    // A log file that cannot be opened does not fail the creation; the outcome is kept in
    // m_logFileOpen.
    if (!deviceLogPath.isEmpty()) {
        usb->m_log = std::make_unique<DeviceLog>();
        usb->m_logFileOpen = usb->m_log->openFile(deviceLogPath);
    }
    return usb;
}

UsbContext::UsbContext(libusb_context *context)
    : m_context(context)
    , m_events(std::make_unique<EventThread>(context))
{
}

UsbContext::~UsbContext()
{
    // No hotplug callback runs once the event worker has stopped.
    m_events.reset();
    if (m_hotplug)
        libusb_hotplug_deregister_callback(m_context, m_hotplugHandle);
    libusb_exit(m_context);
}

bool UsbContext::renew()
{
    // libusb's devices and handles must not outlive their context, so it is not replaced while any
    // are counted as in use.
    if (m_devicesInUse > 0)
        return false;
    // Made before the old context is given up, so that a failure here leaves everything as it was.
    libusb_context *fresh = nullptr;
    if (libusb_init(&fresh) != LIBUSB_SUCCESS)
        return false;
    m_events.reset();
    if (m_hotplug)
        libusb_hotplug_deregister_callback(m_context, m_hotplugHandle);
    libusb_exit(m_context);
    m_context = fresh;
    m_events = std::make_unique<EventThread>(m_context);
    // The callback went with the old context and is registered anew. If that fails, m_hotplug
    // turns false and deviceObservers() gives null until startHotplug() succeeds.
    if (m_hotplug)
        m_hotplug = registerHotplug();
    return true;
}

bool UsbContext::startHotplug()
{
    // Skipped when already registered, so that repeated calls add no second callback.
    if (!m_hotplug && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG))
        m_hotplug = registerHotplug();
    return m_hotplug;
}

bool UsbContext::registerHotplug()
{
    const auto events = libusb_hotplug_event(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    // Without the enumerate flag, devices already attached are not announced, only later changes.
    return libusb_hotplug_register_callback(m_context, events, libusb_hotplug_flag(0), LIBUSB_HOTPLUG_MATCH_ANY,
                                            LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &HotplugEvents::callback,
                                            this, &m_hotplugHandle)
            == LIBUSB_SUCCESS;
}

std::shared_ptr<DeviceObservers> UsbContext::deviceObservers(const std::shared_ptr<UsbContext> &usb)
{
    if (!usb || !usb->m_hotplug)
        return nullptr;
    // Points at the member but shares ownership of the whole UsbContext, so whoever holds the
    // observers keeps the context alive.
    return std::shared_ptr<DeviceObservers>(usb, &usb->m_deviceObservers);
}

void UsbContext::portOpened(const DeviceIdentity &device)
{
    std::lock_guard<std::mutex> lock(m_watchMutex);
    m_watchedLocation = device.location();
    m_watchedAddress = device.address;
    m_watchedAway = false;
}

bool UsbContext::isBackFromRestart(const DeviceIdentity &device)
{
    std::lock_guard<std::mutex> lock(m_watchMutex);
    // The same place with another address: if address 5 was watched, a device there with address 6
    // is back, and one still at 5 is not. Nothing matches before portOpened() has set a place.
    return !m_watchedLocation.isEmpty() && device.location() == m_watchedLocation && device.address != m_watchedAddress;
}

void UsbContext::deviceGone(const DeviceIdentity &device)
{
    std::lock_guard<std::mutex> lock(m_watchMutex);
    // m_watchedAway keeps a departure from being logged twice, whether it was seen here or in
    // listed() first.
    if (!m_log || m_watchedAway || device.location() != m_watchedLocation || device.address != m_watchedAddress)
        return;
    m_log->deviceLeft();
    m_watchedAway = true;
}

void UsbContext::note(const std::string &text)
{
    qCDebug(lcTrace, "--- USB: %s", text.c_str());
    if (m_log)
        m_log->note(text);
}

void UsbContext::listed(const std::vector<DeviceIdentity> &devices)
{
    std::lock_guard<std::mutex> lock(m_watchMutex);
    if (!m_log || m_watchedLocation.isEmpty())
        return;
    const auto here = std::find_if(devices.begin(), devices.end(),
                                   [this](const DeviceIdentity &device) { return device.location() == m_watchedLocation; });
    // A new address at the same place is the device back from a restart: it left in between.
    if (!m_watchedAway && (here == devices.end() || here->address != m_watchedAddress)) {
        m_log->deviceLeft();
        m_watchedAway = true;
    }
    // May follow the block above in the same call: address 5 replaced by 6 logs a departure, then
    // an arrival, and 6 becomes the watched address. Once away, a device listed with the old
    // address does not count as returned.
    if (m_watchedAway && here != devices.end() && here->address != m_watchedAddress) {
        m_log->deviceArrived();
        m_watchedAddress = here->address;
        m_watchedAway = false;
    }
}

HRESULT hresultFromLibusb(int error)
{
    switch (error) {
    case LIBUSB_SUCCESS:
        return S_OK;
    case LIBUSB_ERROR_ACCESS:
        return PortFailures::kNoPermission;
    case LIBUSB_ERROR_BUSY:
        return PortFailures::kInUse;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
        return PortFailures::kGone;
    case LIBUSB_ERROR_NO_MEM:
        return E_OUTOFMEMORY;
    case LIBUSB_ERROR_INVALID_PARAM:
        return E_INVALIDARG;
    // Errors without a case of their own, such as a timeout, end up here.
    default:
        return E_FAIL;
    }
}
