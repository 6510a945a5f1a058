/*
 * Provides class creation and task memory within one process. A mutex-guarded list maps class ids
 * to factories; CoCreateInstance looks up a class there and runs its factory, so registration has
 * to come first. Task memory comes from malloc with a count of live blocks.
 */
#include "com.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct Registration
{
    CLSID clsid;
    ClassFactory factory;
};

std::mutex registryMutex;
std::vector<Registration> registry;
std::atomic<std::size_t> liveBlocks{0};

} // namespace

bool IsEqualGUID(const GUID &a, const GUID &b)
{
    // Comparing raw bytes works because GUID has no padding: 4 + 2 + 2 + 8 is 16 bytes.
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

HRESULT CoInitialize(void *)
{
    return S_OK;
}

void CoUninitialize()
{
}

HRESULT CoCreateInstance(const CLSID &clsid, IUnknown *outer, DWORD, const IID &iid, void **object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;

    // Copied under the lock and run after it is released, so a factory may itself create or
    // register classes without deadlocking on this non-recursive mutex.
    ClassFactory factory;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        for (const Registration &r : registry) {
            if (IsEqualGUID(r.clsid, clsid)) {
                factory = r.factory;
                break;
            }
        }
    }
    if (!factory)
        return REGDB_E_CLASSNOTREG;
    return factory(iid, object);
}

void CoRegisterClassFactory(const CLSID &clsid, ClassFactory factory)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    // Replacing an existing entry keeps one per class id, which lets CoRevokeClassFactory stop at
    // its first match.
    for (Registration &r : registry) {
        if (IsEqualGUID(r.clsid, clsid)) {
            r.factory = std::move(factory);
            return;
        }
    }
    registry.push_back({clsid, std::move(factory)});
}

void CoRevokeClassFactory(const CLSID &clsid)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    for (auto it = registry.begin(); it != registry.end(); ++it) {
        if (IsEqualGUID(it->clsid, clsid)) {
            registry.erase(it);
            return;
        }
    }
}

void *CoTaskMemAlloc(std::size_t size)
{
    void *block = std::malloc(size);
    if (block)
        ++liveBlocks;
    return block;
}

void CoTaskMemFree(void *block)
{
    if (!block)
        return;
    --liveBlocks;
    std::free(block);
}

std::size_t CoTaskMemLiveBlocks()
{
    return liveBlocks;
}
