#pragma once

#include "messages/bytevector.h"
#include "workers/intervalthread.h"
#include "platform/win32.h"

#include <cstdint>
#include <list>
#include <memory>

class IUsbBulkPort;
class SendObserverThread;

// The out worker "Out" of one open port: queues request messages and writes them to the port
// in blocks of at most 65,536 bytes, without waiting for earlier writes to complete.
class OutThread : public IntervalThread
{
public:
    static constexpr int kInterval = 20;

    // port is not referenced; its owner destroys the out thread before releasing the port.
    // Every send wakes the worker; the interval (ms, -1 for none) only retries what a failed
    // allocation left queued.
    explicit OutThread(IUsbBulkPort *port, int interval = kInterval);
    // Stops the worker, withdraws and gives up the send observer, drops what is still queued.
    ~OutThread() override;

    // Queues a copy and returns at once; false, with nothing queued, when memory runs out.
    bool send(const ByteVector &bytes);
    // A write has completed: the worker looks at the queue once more.
    void writeDone();
    void clearQueue();

protected:
    // The pump: gathers queued bytes into blocks and writes them, all under the queue lock.
    void process() override;

private:
    // One queued message, or what is left of it once its front went out.
    struct PendingRecord
    {
        int length = 0;
        std::unique_ptr<std::uint8_t[]> data;
    };

    IUsbBulkPort *const m_port;
    SendObserverThread *m_sendObserver = nullptr;
    // Guards the two fields below; apart from the base's lock.
    CRITICAL_SECTION m_queueLock;
    int m_pendingTotal = 0;
    std::list<PendingRecord *> m_queue;
};
