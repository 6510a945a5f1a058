#pragma once

#include "driver/portobservers.h"
#include "messages/bytevector.h"
#include "port/usbbulkport.h"

#include <memory>

class ReplayCore;

// The objects the replay hands out: service, device and port, reference-counted as the updater
// expects. Each keeps the replay's shared state alive and fails once that is shut down.

// The bulk-port service: the recorded device while it is attached.
class ReplayService final : public ComObject<IUsbBulkPortService, &IID_IUsbBulkPortService>
{
public:
    explicit ReplayService(std::shared_ptr<ReplayCore> core);

    HRESULT GetDeviceList(UsbBulkDeviceList *list) override;
    HRESULT GetDevice(ULONG index, IUsbBulkDevice **device) override;

private:
    ~ReplayService() = default;

    std::shared_ptr<ReplayCore> m_core;
};

// One attachment of the device, giving its one port.
class ReplayDevice final : public ComObject<IUsbBulkDevice>
{
public:
    ReplayDevice(std::shared_ptr<ReplayCore> core, int instance);

    HRESULT GetPortCount(ULONG *count) override;
    HRESULT GetPort(ULONG index, IUsbBulkPort **port) override;

private:
    ~ReplayDevice() = default;

    std::shared_ptr<ReplayCore> m_core;
    const int m_instance;
};

// The port: takes the host's writes and calls the registered observers.
class ReplayPort final : public ComObject<IUsbBulkPort>
{
public:
    ReplayPort(std::shared_ptr<ReplayCore> core, int instance);

    // Selector 3 or 4 registers (replacing the one before), 0 withdraws the observer from both;
    // once it returns, the withdrawn observer is not called again.
    HRESULT SetObserver(ULONG selector, IUsbBulkPortObserver *observer) override;
    HRESULT Write(ULONG mode, ULONG length, void *block, void *context) override;

    // Driver side, on the replay's worker. False without a receive observer; nothing was
    // delivered then.
    bool deliver(const ByteVector &bytes);
    // False without a completion observer; the caller then frees the block itself.
    bool complete(void *context, ULONG length);

    const int instance;

private:
    ~ReplayPort() = default;

    std::shared_ptr<ReplayCore> m_core;
    PortObservers m_observers;
};
