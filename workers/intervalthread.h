#pragma once

#include "platform/pjevent.h"
#include "platform/win32.h"

class CWin32Thread;

// A worker that repeats one step, process(), and sleeps on its own event between two steps
// until it is woken or its interval has passed. Derived classes call start() last in their
// constructor and stop() first in their destructor, so that process() never runs on a half-built
// or half-destroyed object.
class IntervalThread
{
public:
    // interval in milliseconds, -1 for no limit; the event is named "<name>-<address>".
    IntervalThread(int interval, const char *name);
    virtual ~IntervalThread();

    IntervalThread(const IntervalThread &) = delete;
    IntervalThread &operator=(const IntervalThread &) = delete;

    void start();
    // Callable from any thread; wakes that come before the worker waits count as one.
    void wake();
    bool isStopping();
    // Sets the stop flag for good and joins the worker; never from the worker itself.
    void stop();

protected:
    virtual void process() = 0;

    // Guards the stop flag; derived classes guard their own state with it too.
    CRITICAL_SECTION m_lock;

private:
    static DWORD threadRoutine(void *parameter);

    CWin32Thread *m_thread = nullptr;
    const int m_interval;
    bool m_stop = false;
    CPJEvent m_event;
};
