#pragma once

#include "driverinterface/devicerecord.h"
#include "driverinterface/usbbulkport.h"

#include <mutex>
#include <utility>
#include <vector>

// The device observers registered with one driver, one for each service object that asked, and
// the arrivals and departures they are told of. Each is called under the lock, so that a
// withdrawal waits for a call in progress and no call comes after it has returned.
class DeviceObservers
{
public:
    DeviceObservers() = default;
    ~DeviceObservers();

    DeviceObservers(const DeviceObservers &) = delete;
    DeviceObservers &operator=(const DeviceObservers &) = delete;

    // The observer of owner (a service object), replacing the one before; null withdraws it.
    void set(const void *owner, IUsbBulkPortObserver *observer);
    // On a driver thread: every observer hears of it, one after the other.
    void notify(bool arrived, const DeviceIdentity &device);

private:
    std::mutex m_lock;
    std::vector<std::pair<const void *, IUsbBulkPortObserver *>> m_observers; // referenced
};
