/*
 * Decodes arrival and departure notices and passes them to a target within the same call.
 */
#include "devicechangeobserver.h"

DeviceChangeObserver::DeviceChangeObserver(DeviceChangeTarget *target)
    : m_target(target)
{
}

HRESULT DeviceChangeObserver::Notify(ULONG, ULONG kind, ULONG_PTR p1, ULONG_PTR)
{
    const auto *record = reinterpret_cast<const UsbBulkDeviceInfo *>(p1);
    if ((kind != kNotifyDeviceArrived && kind != kNotifyDeviceLeft) || !record)
        return E_FAIL;
    // Decoded here, because the record is valid only during this call.
    m_target->onDeviceChange(kind == kNotifyDeviceArrived, DeviceRecord::identity(*record));
    return S_OK;
}
