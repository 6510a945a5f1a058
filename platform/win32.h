#pragma once

#include "platform/com.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

// The few kernel objects the worker threads are built on (events, threads, critical sections,
// interlocked counters), with the calls and results the Windows API gives them, over the C++
// standard library. Handles are small objects behind an opaque pointer; a null handle is "none".

using BOOL = int;
using LONG = std::int32_t;

struct Win32Object;
using HANDLE = Win32Object *;

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES *;
using LPTHREAD_START_ROUTINE = DWORD (*)(void *parameter);

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003u;

// Events. A name shares one event between every handle created or opened with it, for as long
// as one of those handles is open; creating a name that exists opens that event and ignores the
// flags. A null or empty name makes a private event.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, const char *name);
HANDLE OpenEventA(DWORD desiredAccess, BOOL inheritHandle, const char *name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Threads start at once; creation flags other than 0 are refused. The handle is signalled when
// the routine has returned. Closing the handle of a running thread lets the thread run on.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, std::size_t stackSize, LPTHREAD_START_ROUTINE routine,
                    void *parameter, DWORD creationFlags, DWORD *threadId);

// Waits for an event or a thread; WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED for a bad handle.
// A wait that an auto-reset event ends resets it.
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
BOOL CloseHandle(HANDLE object);

// A recursive lock, as a Windows critical section is: the owning thread may enter it again.
struct CRITICAL_SECTION
{
    alignas(std::recursive_mutex) unsigned char storage[sizeof(std::recursive_mutex)];
};

void InitializeCriticalSection(CRITICAL_SECTION *section);
void DeleteCriticalSection(CRITICAL_SECTION *section);
void EnterCriticalSection(CRITICAL_SECTION *section);
void LeaveCriticalSection(CRITICAL_SECTION *section);

// Holds a critical section for one scope, so that every way out of the scope leaves it.
class CriticalSectionLocker
{
public:
    explicit CriticalSectionLocker(CRITICAL_SECTION *section)
        : m_section(section)
    {
        EnterCriticalSection(m_section);
    }
    ~CriticalSectionLocker() { LeaveCriticalSection(m_section); }

    CriticalSectionLocker(const CriticalSectionLocker &) = delete;
    CriticalSectionLocker &operator=(const CriticalSectionLocker &) = delete;

private:
    CRITICAL_SECTION *const m_section;
};

// Both return the new value; the counter must be changed only through them.
LONG InterlockedIncrement(LONG volatile *target);
LONG InterlockedDecrement(LONG volatile *target);
