#pragma once

#include "platform/win32.h"

// The operating-system thread that runs one worker.
class CWin32Thread
{
public:
    // Starts the routine with the parameter at once; without a handle the thread counts as not running.
    CWin32Thread(LPTHREAD_START_ROUTINE routine, void *parameter);
    // Only after join.
    ~CWin32Thread();

    CWin32Thread(const CWin32Thread &) = delete;
    CWin32Thread &operator=(const CWin32Thread &) = delete;

    // Waits without a time limit for the routine to return.
    void join();

private:
    HANDLE m_handle = nullptr;
    DWORD m_threadId = 0;
    bool m_running = false;
};
