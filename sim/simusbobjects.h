#pragma once

#include "driver/notifyingservice.h"
#include "driver/portobservers.h"
#include "messages/bytevector.h"
#include "port/usbbulkport.h"
#include "simdrivercore.h"

#include <deque>
#include <memory>

// The objects the simulated driver hands out: service, device and port, reference-counted as
// the updater expects. Each keeps the driver's shared state alive and fails once that is shut down.

// The bulk-port service: the device list and the devices in it, and with hotplug the notices of
// simulated devices leaving and coming back.
class SimUsbService final : public NotifyingService
{
public:
    explicit SimUsbService(std::shared_ptr<SimDriverCore> core);

    HRESULT GetDeviceList(UsbBulkDeviceList *list) override;
    HRESULT GetDevice(ULONG index, IUsbBulkDevice **device) override;

private:
    ~SimUsbService() = default;

    std::shared_ptr<SimDriverCore> m_core;
};

// One attachment of a device, giving its ports.
class SimUsbDevice final : public ComObject<IUsbBulkDevice>
{
public:
    SimUsbDevice(std::shared_ptr<SimDriverCore> core, const SimAttachment &attachment);

    HRESULT GetPortCount(ULONG *count) override;
    HRESULT GetPort(ULONG index, IUsbBulkPort **port) override;

private:
    ~SimUsbDevice() = default;

    std::shared_ptr<SimDriverCore> m_core;
    const SimAttachment m_attachment;
};

// One port: takes writes for the device and calls the registered observers.
class SimUsbPort final : public ComObject<IUsbBulkPort>
{
public:
    SimUsbPort(std::shared_ptr<SimDriverCore> core, const SimAttachment &attachment);

    // Selector 3 or 4 registers (replacing the one before), 0 withdraws the observer from both;
    // once it returns, the withdrawn observer is not called again.
    HRESULT SetObserver(ULONG selector, IUsbBulkPortObserver *observer) override;
    HRESULT Write(ULONG mode, ULONG length, void *block, void *context) override;

    // Driver side, on the driver's own threads.
    void deliver(const ByteVector &bytes);
    // False without a completion observer; the caller then frees the block itself.
    bool complete(void *context, ULONG length);

    const SimAttachment attachment;
    // Replies waiting for delivery; guarded by the core's lock.
    std::deque<ByteVector> outgoing;

private:
    ~SimUsbPort() = default;

    std::shared_ptr<SimDriverCore> m_core;
    PortObservers m_observers;
};
