/*
 * Forwards each event call from CPJEvent to the implementation its constructor obtained, which
 * passes it on to the event functions of win32.h. Create or Open has to succeed before Set, Reset
 * and Wait have an event to act on. The implementation owns at most one handle at a time, given up
 * by Close or by its destructor.
 */
#include "pjevent.h"

#include <new>

CWin32EventImp::~CWin32EventImp()
{
    Close();
}

int CWin32EventImp::Create(const char *name, BOOL manualReset)
{
    // The old handle goes first, since the assignment below would leak it; a failed Create
    // therefore also loses the previous event.
    Close();
    // A new event starts unsignalled, so a Wait blocks until Set.
    m_handle = CreateEventA(nullptr, manualReset, 0, name);
    return m_handle ? 1 : 0;
}

int CWin32EventImp::Open(const char *name)
{
    Close();
    m_handle = OpenEventA(EVENT_ALL_ACCESS, 0, name);
    return m_handle ? 1 : 0;
}

void CWin32EventImp::Close()
{
    if (m_handle) {
        CloseHandle(m_handle);
        m_handle = nullptr;
    }
}

BOOL CWin32EventImp::Set()
{
    return SetEvent(m_handle);
}

BOOL CWin32EventImp::Reset()
{
    return ResetEvent(m_handle);
}

DWORD CWin32EventImp::Wait(DWORD milliseconds)
{
    return WaitForSingleObject(m_handle, milliseconds);
}

BOOL CWin32EventImp::Signal()
{
    return Set();
}

int CWin32EventImp::TryWait(DWORD milliseconds)
{
    // A timeout and a failed wait both give 0.
    return Wait(milliseconds) == WAIT_OBJECT_0 ? 1 : 0;
}

CEventImp *CPJFactory::CreateEventImp()
{
    return new (std::nothrow) CWin32EventImp;
}

CPJEvent::CPJEvent()
{
    CPJFactory factory;
    m_imp = factory.CreateEventImp();
}

CPJEvent::~CPJEvent()
{
    delete m_imp;
}

int CPJEvent::Create(const char *name, BOOL manualReset)
{
    return m_imp ? m_imp->Create(name, manualReset) : 0;
}

int CPJEvent::Open(const char *name)
{
    return m_imp ? m_imp->Open(name) : 0;
}

void CPJEvent::Close()
{
    if (m_imp)
        m_imp->Close();
}

BOOL CPJEvent::Set()
{
    return m_imp ? m_imp->Set() : 0;
}

BOOL CPJEvent::Reset()
{
    return m_imp ? m_imp->Reset() : 0;
}

DWORD CPJEvent::Wait(DWORD milliseconds)
{
    return m_imp ? m_imp->Wait(milliseconds) : 0;
}

BOOL CPJEvent::Signal()
{
    return m_imp ? m_imp->Signal() : 0;
}

int CPJEvent::TryWait(DWORD milliseconds)
{
    return m_imp ? m_imp->TryWait(milliseconds) : 0;
}
