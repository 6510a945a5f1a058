#pragma once

#include "platform/com.h"

#include <cstdint>

// The driver's bulk-port service as the updater calls it. The driver (or our simulated one)
// implements the service, device and port; the updater implements the observer.

// {909CF5D1-593F-4919-A9EA-9B4E1C0A9D84}
inline constexpr CLSID CLSID_UsbBulkPortService = {0x909CF5D1, 0x593F, 0x4919, {0xA9, 0xEA, 0x9B, 0x4E, 0x1C, 0x0A, 0x9D, 0x84}};
// {EC3FF018-843A-492D-BEEA-6C4E8C047F2E}
inline constexpr IID IID_IUsbBulkPortService = {0xEC3FF018, 0x843A, 0x492D, {0xBE, 0xEA, 0x6C, 0x4E, 0x8C, 0x04, 0x7F, 0x2E}};
// {D134A96A-1848-4723-A26E-42287F9407CB}
inline constexpr IID IID_IUsbBulkPortObserver = {0xD134A96A, 0x1848, 0x4723, {0xA2, 0x6E, 0x42, 0x28, 0x7F, 0x94, 0x07, 0xCB}};

// {5B0E3F7A-2C1D-4E8B-9A64-3D7F1C2B8E51}
inline constexpr IID IID_IUsbDeviceNotifier = {0x5B0E3F7A, 0x2C1D, 0x4E8B, {0x9A, 0x64, 0x3D, 0x7F, 0x1C, 0x2B, 0x8E, 0x51}};

// SetObserver selectors.
constexpr ULONG kObserverWithdraw = 0;
constexpr ULONG kObserverReceive = 3;
constexpr ULONG kObserverWriteCompletion = 4;

// Notify kinds.
constexpr ULONG kNotifyDataReceived = 1;
constexpr ULONG kNotifyWriteCompleted = 4;
// A device observer's: p1 points to the UsbBulkDeviceInfo of the device that came or went, valid
// during the call.
constexpr ULONG kNotifyDeviceArrived = 5;
constexpr ULONG kNotifyDeviceLeft = 6;

constexpr ULONG kWriteModeBulk = 3;
constexpr ULONG kMaxWriteLength = 65536;

// One attached device. Only the little-endian vendor id at byte 16 and product id at byte 18 are read.
struct UsbBulkDeviceInfo
{
    static constexpr int kVendorIdOffset = 16;
    static constexpr int kProductIdOffset = 18;
    std::uint8_t bytes[1564];
};
static_assert(sizeof(UsbBulkDeviceInfo) == 1564);

// devices is allocated with CoTaskMemAlloc; the caller frees it with CoTaskMemFree.
struct UsbBulkDeviceList
{
    ULONG count;
    UsbBulkDeviceInfo *devices;
};

// What p1 of a data-received notification points to; valid during the call only.
struct UsbBulkReceivedData
{
    ULONG length;
    const std::uint8_t *data;
};

class IUsbBulkPortObserver : public IUnknown
{
public:
    virtual HRESULT Notify(ULONG reserved, ULONG kind, ULONG_PTR p1, ULONG_PTR p2) = 0;

protected:
    ~IUsbBulkPortObserver() = default;
};

class IUsbBulkPort : public IUnknown
{
public:
    virtual HRESULT SetObserver(ULONG selector, IUsbBulkPortObserver *observer) = 0;
    // block is a CoTaskMemAlloc block of length bytes; context comes back with its completion.
    virtual HRESULT Write(ULONG mode, ULONG length, void *block, void *context) = 0;

protected:
    ~IUsbBulkPort() = default;
};

class IUsbBulkDevice : public IUnknown
{
public:
    virtual HRESULT GetPortCount(ULONG *count) = 0;
    virtual HRESULT GetPort(ULONG index, IUsbBulkPort **port) = 0;

protected:
    ~IUsbBulkDevice() = default;
};

// Offered through QueryInterface by a service that can tell when devices come and go. A service
// without it answers E_NOINTERFACE, and its devices are found by searching alone.
class IUsbDeviceNotifier : public IUnknown
{
public:
    // Registers the observer of arrivals and departures, replacing the one before; null withdraws
    // it, and once that has returned it is not called again. Its Notify comes on a driver thread,
    // one call at a time, with kNotifyDeviceArrived or kNotifyDeviceLeft.
    virtual HRESULT SetDeviceObserver(IUsbBulkPortObserver *observer) = 0;

protected:
    ~IUsbDeviceNotifier() = default;
};

class IUsbBulkPortService : public IUnknown
{
public:
    virtual HRESULT GetDeviceList(UsbBulkDeviceList *list) = 0;
    virtual HRESULT GetDevice(ULONG index, IUsbBulkDevice **device) = 0;

protected:
    ~IUsbBulkPortService() = default;
};
