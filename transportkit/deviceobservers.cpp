/*
 * Keeps one referenced observer for each owner and passes arrivals and departures on to them. One
 * mutex covers both registering and notifying, so an observer must not call set from within its
 * Notify: the mutex is not recursive.
 */
#include "deviceobservers.h"

#include <algorithm>

DeviceObservers::~DeviceObservers()
{
    for (const auto &[owner, observer] : m_observers)
        observer->Release();
}

void DeviceObservers::set(const void *owner, IUsbBulkPortObserver *observer)
{
    IUsbBulkPortObserver *released = nullptr;
    // Referenced before the old one is released, so registering the same observer again cannot
    // drop its count to zero in between.
    if (observer)
        observer->AddRef();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto at = std::find_if(m_observers.begin(), m_observers.end(),
                                     [owner](const auto &entry) { return entry.first == owner; });
        if (at != m_observers.end()) {
            released = at->second;
            m_observers.erase(at);
        }
        if (observer)
            m_observers.emplace_back(owner, observer);
    }
    // After the lock: a last Release may stop threads of the observer's own.
    if (released)
        released->Release();
}

void DeviceObservers::notify(bool arrived, const DeviceIdentity &device)
{
    // Lives on this stack: the pointer observers receive is good only during the call.
    UsbBulkDeviceInfo record;
    DeviceRecord::fill(device, &record);
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto &[owner, observer] : m_observers)
        observer->Notify(0, arrived ? kNotifyDeviceArrived : kNotifyDeviceLeft, reinterpret_cast<ULONG_PTR>(&record), 0);
}
