/*
 * Starts a thread on construction, waits for it in join and closes its handle on destruction.
 */
#include "win32thread.h"

CWin32Thread::CWin32Thread(LPTHREAD_START_ROUTINE routine, void *parameter)
{
    m_handle = CreateThread(nullptr, 0, routine, parameter, 0, &m_threadId);
    m_running = m_handle != nullptr;
}

CWin32Thread::~CWin32Thread()
{
    if (m_handle)
        CloseHandle(m_handle);
}

void CWin32Thread::join()
{
    // A second join returns at once.
    if (!m_running)
        return;
    WaitForSingleObject(m_handle, INFINITE);
    m_running = false;
}
