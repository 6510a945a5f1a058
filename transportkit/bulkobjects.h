#pragma once

#include "transportkit/notifyingservice.h"
#include "transportkit/portobservers.h"
#include "devicesource.h"
#include "drivercore.h"
#include "messages/bytevector.h"

#include <memory>

// The objects a driver built on DriverCore hands out: service, device and port,
// reference-counted as the updater expects. Each keeps the core alive and fails once it is shut
// down.

// The bulk-port service of every driver: its source's device list and the devices in it, and with
// hotplug the notices of devices leaving and coming back.
class BulkService final : public NotifyingService
{
public:
    explicit BulkService(std::shared_ptr<DeviceSource> source);

    HRESULT GetDeviceList(UsbBulkDeviceList *list) override;
    HRESULT GetDevice(ULONG index, IUsbBulkDevice **device) override;

private:
    ~BulkService() override = default;

    const std::shared_ptr<DeviceSource> m_source;
    std::vector<DeviceEntry> m_listed; // the last listing handed out
};

// One attachment of a device, giving its ports.
class BulkDevice final : public ComObject<IUsbBulkDevice>
{
public:
    BulkDevice(std::shared_ptr<DriverCore> core, const Attachment &attachment);

    HRESULT GetPortCount(ULONG *count) override;
    HRESULT GetPort(ULONG index, IUsbBulkPort **port) override;

private:
    ~BulkDevice() = default;

    const std::shared_ptr<DriverCore> m_core;
    const Attachment m_attachment;
};

// One port: takes writes for the device and calls the registered observers.
class BulkPort final : public ComObject<IUsbBulkPort>
{
public:
    BulkPort(std::shared_ptr<DriverCore> core, const Attachment &attachment);

    // Selector 3 or 4 registers (replacing the one before), 0 withdraws the observer from both;
    // once it returns, the withdrawn observer is not called again.
    HRESULT SetObserver(ULONG selector, IUsbBulkPortObserver *observer) override;
    HRESULT Write(ULONG mode, ULONG length, void *block, void *context) override;

    // Driver side, on the driver's own threads. False without a receive observer: nothing was
    // delivered.
    bool deliver(const ByteVector &bytes);
    // False without a completion observer; the caller then frees the block itself.
    bool complete(void *context, ULONG length);

    const Attachment attachment;

private:
    ~BulkPort() = default;

    const std::shared_ptr<DriverCore> m_core;
    PortObservers m_observers;
};
