#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

// The few component-object conventions the driver boundary speaks: interface ids, result codes,
// reference counting and an in-process class registry in place of the system's.

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using ULONG_PTR = std::uintptr_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_PENDING = static_cast<HRESULT>(0x8000000Au);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr HRESULT HRESULT_FROM_WIN32(DWORD error)
{
    return error == 0 ? S_OK : static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}

constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }

struct GUID
{
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;

bool IsEqualGUID(const GUID &a, const GUID &b);

// {00000000-0000-0000-C000-000000000046}
inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class IUnknown
{
public:
    virtual HRESULT QueryInterface(const IID &iid, void **object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    // Objects are destroyed by their last Release, never through an interface pointer.
    ~IUnknown() = default;
};

// The reference count of one COM-style object: 1 when made, changed atomically from any thread.
class RefCount
{
public:
    ULONG addRef() { return ULONG(m_count.fetch_add(1) + 1); }
    // Drops one reference and sets *left to what remains. True exactly once, when the last one
    // went and the object is to be destroyed; a Release too many changes nothing.
    bool release(ULONG *left)
    {
        std::int32_t count = m_count.load();
        while (count > 0 && !m_count.compare_exchange_weak(count, count - 1)) {
        }
        *left = count > 0 ? ULONG(count - 1) : 0;
        return count == 1;
    }

private:
    std::atomic<std::int32_t> m_count{1};
};

// The IUnknown half of an object implementing Interface: it answers IUnknown and, when OwnId is
// given, that one id, and whatever otherInterface gives; counted by a RefCount and destroyed by its last Release. Ids are inline
// constexpr, so that a class names the same base in every file.
template<typename Interface, const IID *OwnId = nullptr>
class ComObject : public Interface
{
public:
    HRESULT QueryInterface(const IID &iid, void **object) override
    {
        if (!object)
            return E_POINTER;
        if (IsEqualGUID(iid, IID_IUnknown) || (OwnId && IsEqualGUID(iid, *OwnId))) {
            AddRef();
            *object = static_cast<Interface *>(this);
            return S_OK;
        }
        if (void *other = otherInterface(iid)) {
            AddRef();
            *object = other;
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return m_refCount.addRef(); }
    ULONG Release() override
    {
        ULONG left = 0;
        if (m_refCount.release(&left))
            delete this;
        return left;
    }

protected:
    virtual ~ComObject() = default;
    // For an object that implements a second interface: that interface's pointer for iid, or null.
    virtual void *otherInterface(const IID &iid)
    {
        (void)iid;
        return nullptr;
    }

private:
    RefCount m_refCount;
};

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;

HRESULT CoInitialize(void *reserved);
void CoUninitialize();

// Creates the registered class's object and asks it for iid. With nothing registered under
// clsid the call fails with REGDB_E_CLASSNOTREG, as for a component that is not installed.
HRESULT CoCreateInstance(const CLSID &clsid, IUnknown *outer, DWORD context, const IID &iid, void **object);

// The registry behind CoCreateInstance. The factory returns a new object already queried for iid.
using ClassFactory = std::function<HRESULT(const IID &iid, void **object)>;
void CoRegisterClassFactory(const CLSID &clsid, ClassFactory factory);
void CoRevokeClassFactory(const CLSID &clsid);

void *CoTaskMemAlloc(std::size_t size);
void CoTaskMemFree(void *block);
// Blocks allocated and not yet freed, so that tests can see which side freed a block.
std::size_t CoTaskMemLiveBlocks();
