/*
 * Runs a worker thread that alternates between a derived class's process() and a wait on the event
 * until the stop flag is set. wake() and stop() both signal that event, so either cuts the wait
 * short. The flag is never cleared, so a worker started after stop() ends without a step.
 */
#include "intervalthread.h"

#include "platform/win32thread.h"

#include <cstdio>
#include <new>

IntervalThread::IntervalThread(int interval, const char *name)
    : m_interval(interval)
{
    InitializeCriticalSection(&m_lock);
    // The address keeps the names of workers with the same name apart.
    char eventName[256] = {};
    std::snprintf(eventName, sizeof eventName, "%s-%p", name ? name : "", static_cast<void *>(this));
    m_event.Create(eventName, 0);
}

IntervalThread::~IntervalThread()
{
    if (m_thread)
        stop();
    DeleteCriticalSection(&m_lock);
}

void IntervalThread::start()
{
    if (m_thread)
        return;
    // If the allocation fails, m_thread stays null and a later start() tries again.
    m_thread = new (std::nothrow) CWin32Thread(threadRoutine, this);
}

void IntervalThread::wake()
{
    m_event.Set();
}

bool IntervalThread::isStopping()
{
    CriticalSectionLocker lock(&m_lock);
    return m_stop;
}

void IntervalThread::stop()
{
    {
        CriticalSectionLocker lock(&m_lock);
        m_stop = true;
        m_event.Set();
    }
    // The join runs outside the lock, because the worker needs the lock in isStopping() to see the
    // flag.
    if (m_thread) {
        m_thread->join();
        delete m_thread;
        m_thread = nullptr;
    }
}

DWORD IntervalThread::threadRoutine(void *parameter)
{
    auto *thread = static_cast<IntervalThread *>(parameter);
    if (!thread)
        return 0;
    while (!thread->isStopping()) {
        thread->process();
        // -1 becomes INFINITE.
        thread->m_event.Wait(static_cast<DWORD>(thread->m_interval));
    }
    return 0;
}
