#include "win32.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>

struct Win32Object
{
    virtual ~Win32Object() = default;
};

namespace {

struct EventState
{
    EventState(bool manual, std::string eventName)
        : manualReset(manual)
        , name(std::move(eventName))
    {
    }
    ~EventState();

    std::mutex mutex;
    std::condition_variable changed;
    bool signalled = false;
    const bool manualReset;
    const std::string name;
};

// Named events live as long as a handle to them is open, so the table holds them weakly. It is
// never destroyed: an event closed during static destruction must still find it.
struct EventNames
{
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<EventState>> events;
};

EventNames &eventNames()
{
    static EventNames *names = new EventNames;
    return *names;
}

EventState::~EventState()
{
    if (name.empty())
        return;
    EventNames &names = eventNames();
    std::lock_guard<std::mutex> lock(names.mutex);
    auto it = names.events.find(name);
    // A new event may already have taken the name while this one was being released.
    if (it != names.events.end() && it->second.expired())
        names.events.erase(it);
}

struct EventObject : Win32Object
{
    explicit EventObject(std::shared_ptr<EventState> s)
        : state(std::move(s))
    {
    }
    std::shared_ptr<EventState> state;
};

struct ThreadState
{
    std::mutex mutex;
    std::condition_variable finishedChanged;
    bool finished = false;
    std::thread thread;
};

struct ThreadObject : Win32Object
{
    std::shared_ptr<ThreadState> state;
};

std::atomic<DWORD> nextThreadId{1};

EventState *eventOf(HANDLE object)
{
    auto *event = dynamic_cast<EventObject *>(object);
    return event ? event->state.get() : nullptr;
}

// Waits until ready() holds; false when the time ran out first.
template<typename Ready>
bool waitUntil(std::unique_lock<std::mutex> &lock, std::condition_variable &changed, DWORD milliseconds,
               Ready ready)
{
    if (milliseconds == INFINITE) {
        changed.wait(lock, ready);
        return true;
    }
    return changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
}

} // namespace

namespace {

// Finds or makes the event of a name. The caller wraps it in a handle outside the table's lock,
// because releasing the last reference to an event takes that lock.
std::shared_ptr<EventState> namedEvent(const std::string &name, bool manualReset, bool initialState, bool create)
{
    EventNames &names = eventNames();
    std::lock_guard<std::mutex> lock(names.mutex);
    auto it = names.events.find(name);
    if (it != names.events.end()) {
        if (std::shared_ptr<EventState> state = it->second.lock())
            return state;
    }
    if (!create)
        return nullptr;
    auto state = std::make_shared<EventState>(manualReset, name);
    state->signalled = initialState;
    names.events[name] = state;
    return state;
}

} // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, const char *name)
{
    try {
        const std::string eventName = name ? name : "";
        std::shared_ptr<EventState> state;
        if (eventName.empty()) {
            state = std::make_shared<EventState>(manualReset != 0, eventName);
            state->signalled = initialState != 0;
        } else {
            state = namedEvent(eventName, manualReset != 0, initialState != 0, true);
        }
        return new EventObject(std::move(state));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

HANDLE OpenEventA(DWORD, BOOL, const char *name)
{
    if (!name || !*name)
        return nullptr;
    try {
        std::shared_ptr<EventState> state = namedEvent(name, false, false, false);
        if (!state)
            return nullptr;
        return new EventObject(std::move(state));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

BOOL SetEvent(HANDLE object)
{
    EventState *event = eventOf(object);
    if (!event)
        return 0;
    // Every waiter looks; on an auto-reset event the first to see the signal takes it. Notified
    // under the lock: a woken waiter may close the last handle as soon as it has the lock.
    std::lock_guard<std::mutex> lock(event->mutex);
    event->signalled = true;
    event->changed.notify_all();
    return 1;
}

BOOL ResetEvent(HANDLE object)
{
    EventState *event = eventOf(object);
    if (!event)
        return 0;
    std::lock_guard<std::mutex> lock(event->mutex);
    event->signalled = false;
    return 1;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, std::size_t, LPTHREAD_START_ROUTINE routine, void *parameter,
                    DWORD creationFlags, DWORD *threadId)
{
    if (!routine || creationFlags != 0)
        return nullptr;
    try {
        auto handle = std::make_unique<ThreadObject>();
        handle->state = std::make_shared<ThreadState>();
        std::shared_ptr<ThreadState> state = handle->state;
        handle->state->thread = std::thread([state, routine, parameter] {
            routine(parameter);
            std::lock_guard<std::mutex> lock(state->mutex);
            state->finished = true;
            state->finishedChanged.notify_all();
        });
        if (threadId)
            *threadId = nextThreadId++;
        return handle.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    } catch (const std::system_error &) {
        return nullptr;
    }
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds)
{
    if (EventState *event = eventOf(object)) {
        std::unique_lock<std::mutex> lock(event->mutex);
        if (!waitUntil(lock, event->changed, milliseconds, [event] { return event->signalled; }))
            return WAIT_TIMEOUT;
        if (!event->manualReset)
            event->signalled = false;
        return WAIT_OBJECT_0;
    }
    if (auto *thread = dynamic_cast<ThreadObject *>(object)) {
        ThreadState *state = thread->state.get();
        std::unique_lock<std::mutex> lock(state->mutex);
        if (!waitUntil(lock, state->finishedChanged, milliseconds, [state] { return state->finished; }))
            return WAIT_TIMEOUT;
        return WAIT_OBJECT_0;
    }
    return WAIT_FAILED;
}

BOOL CloseHandle(HANDLE object)
{
    if (!object)
        return 0;
    if (auto *thread = dynamic_cast<ThreadObject *>(object)) {
        ThreadState *state = thread->state.get();
        bool finished;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            finished = state->finished;
        }
        // A finished routine only has its return left, so joining is brief; a running thread
        // goes on without its handle and frees its state itself.
        if (finished && state->thread.get_id() != std::this_thread::get_id())
            state->thread.join();
        else
            state->thread.detach();
    }
    delete object;
    return 1;
}

void InitializeCriticalSection(CRITICAL_SECTION *section)
{
    new (section->storage) std::recursive_mutex;
}

void DeleteCriticalSection(CRITICAL_SECTION *section)
{
    std::launder(reinterpret_cast<std::recursive_mutex *>(section->storage))->~recursive_mutex();
}

void EnterCriticalSection(CRITICAL_SECTION *section)
{
    std::launder(reinterpret_cast<std::recursive_mutex *>(section->storage))->lock();
}

void LeaveCriticalSection(CRITICAL_SECTION *section)
{
    std::launder(reinterpret_cast<std::recursive_mutex *>(section->storage))->unlock();
}

LONG InterlockedIncrement(LONG volatile *target)
{
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrement(LONG volatile *target)
{
    return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
