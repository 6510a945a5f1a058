#pragma once

#include "platform/win32.h"

// The event the workers sleep on, split from its platform implementation so that the workers
// never see a handle. Results are those of the Windows calls underneath.

// An event implementation of one platform.
class CEventImp
{
public:
    virtual ~CEventImp() = default;
    // 1 when an event handle was obtained.
    virtual int Create(const char *name, BOOL manualReset) = 0;
    virtual int Open(const char *name) = 0;
    virtual void Close() = 0;
    virtual BOOL Set() = 0;
    virtual BOOL Reset() = 0;
    virtual DWORD Wait(DWORD milliseconds) = 0;
    virtual BOOL Signal() = 0;
    // 1 exactly when Wait ended by the event.
    virtual int TryWait(DWORD milliseconds) = 0;
};

// The Windows event behind a CEventImp.
class CWin32EventImp : public CEventImp
{
public:
    CWin32EventImp() = default;
    ~CWin32EventImp() override;

    CWin32EventImp(const CWin32EventImp &) = delete;
    CWin32EventImp &operator=(const CWin32EventImp &) = delete;

    int Create(const char *name, BOOL manualReset) override;
    int Open(const char *name) override;
    void Close() override;
    BOOL Set() override;
    BOOL Reset() override;
    DWORD Wait(DWORD milliseconds) override;
    BOOL Signal() override;
    int TryWait(DWORD milliseconds) override;

private:
    HANDLE m_handle = nullptr;
};

// Makes the event implementation of this platform.
class CPJFactory
{
public:
    virtual ~CPJFactory() = default;
    // A new implementation, or null when memory runs out.
    CEventImp *CreateEventImp();
};

// The event the rest of the system uses; without an implementation every call does nothing
// and returns 0.
class CPJEvent
{
public:
    CPJEvent();
    virtual ~CPJEvent();

    CPJEvent(const CPJEvent &) = delete;
    CPJEvent &operator=(const CPJEvent &) = delete;

    virtual int Create(const char *name, BOOL manualReset);
    virtual int Open(const char *name);
    virtual void Close();
    virtual BOOL Set();
    virtual BOOL Reset();
    virtual DWORD Wait(DWORD milliseconds);
    virtual BOOL Signal();
    virtual int TryWait(DWORD milliseconds);

private:
    CEventImp *m_imp = nullptr;
};
