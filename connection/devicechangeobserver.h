#pragma once

#include "driverinterface/devicerecord.h"
#include "driverinterface/usbbulkport.h"

// Who hears of devices of any kind coming and going; called on a driver thread.
class DeviceChangeTarget
{
public:
    virtual void onDeviceChange(bool arrived, const DeviceIdentity &device) = 0;

protected:
    ~DeviceChangeTarget() = default;
};

// The observer a service's device notifier calls: hands each arrival and departure to its target.
// Withdrawn from the notifier before the target goes.
class DeviceChangeObserver final : public ComObject<IUsbBulkPortObserver, &IID_IUsbBulkPortObserver>
{
public:
    explicit DeviceChangeObserver(DeviceChangeTarget *target);

    // S_OK for an arrival or departure with its record, E_FAIL for anything else.
    HRESULT Notify(ULONG reserved, ULONG kind, ULONG_PTR p1, ULONG_PTR p2) override;

private:
    ~DeviceChangeObserver() override = default;

    DeviceChangeTarget *const m_target;
};
