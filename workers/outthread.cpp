/*
 * Queues copies of outgoing messages and packs them into blocks for the port, splitting a message
 * where a block is full. send() adds a record and wakes the worker, whose process() writes until
 * nothing is pending. A finished write comes back through the send observer, which frees the block
 * and calls writeDone(). m_pendingTotal is the sum of the lengths in m_queue, and both change
 * under m_queueLock.
 */
#include "outthread.h"

#include "sendobserverthread.h"
#include "driverinterface/usbbulkport.h"

#include <climits>
#include <cstring>
#include <new>

OutThread::OutThread(IUsbBulkPort *port, int interval)
    : IntervalThread(interval, "Out")
    , m_port(port)
{
    InitializeCriticalSection(&m_queueLock);
    if (m_port) {
        m_sendObserver = new (std::nothrow) SendObserverThread(this);
        if (m_sendObserver) {
            m_sendObserver->start();
            m_port->SetObserver(kObserverWriteCompletion, m_sendObserver);
        }
    }
    start();
}

OutThread::~OutThread()
{
    // The worker stops first so that no further write starts. detachOwner() then joins the
    // observer's worker before this object goes, so that no late completion calls writeDone() on
    // it.
    stop();
    if (m_sendObserver) {
        if (m_port)
            m_port->SetObserver(kObserverWithdraw, m_sendObserver);
        m_sendObserver->detachOwner();
        m_sendObserver->Release();
        m_sendObserver = nullptr;
    }
    clearQueue();
    DeleteCriticalSection(&m_queueLock);
}

bool OutThread::send(const ByteVector &bytes)
{
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    const int length = static_cast<int>(bytes.size());

    auto *record = new (std::nothrow) PendingRecord;
    if (!record)
        return false;
    record->data.reset(new (std::nothrow) std::uint8_t[length > 0 ? length : 1]);
    if (!record->data) {
        delete record;
        return false;
    }
    if (length > 0)
        std::memcpy(record->data.get(), bytes.data(), length);
    record->length = length;

    CriticalSectionLocker lock(&m_queueLock);
    // The int total must hold every queued byte, so a message that would overflow it is refused.
    if (length > INT_MAX - m_pendingTotal) {
        delete record;
        return false;
    }
    try {
        m_queue.push_back(record);
    } catch (const std::bad_alloc &) {
        delete record;
        return false;
    }
    m_pendingTotal += length;
    // Always: a completion may come after the device's reply, and the next request must not
    // wait for the interval behind it.
    wake();
    return true;
}

void OutThread::writeDone()
{
    wake();
}

void OutThread::clearQueue()
{
    CriticalSectionLocker lock(&m_queueLock);
    for (PendingRecord *record : m_queue)
        delete record;
    m_queue.clear();
    m_pendingTotal = 0;
}

void OutThread::process()
{
    // Held through the writes too, so send() and clearQueue() on other threads wait until the pump
    // is done.
    CriticalSectionLocker lock(&m_queueLock);
    while (m_pendingTotal > 0 && m_port) {
        const int size = m_pendingTotal < int(kMaxWriteLength) ? m_pendingTotal : int(kMaxWriteLength);
        auto *block = static_cast<std::uint8_t *>(CoTaskMemAlloc(size));
        if (!block)
            return; // the queue waits for the next step

        // Whole records from the front, then the head of one more if the block is full.
        int offset = 0;
        int wholeRecords = 0;
        PendingRecord *partial = nullptr;
        int remainder = 0;
        for (PendingRecord *record : m_queue) {
            // With records of 40,000 and 30,000 bytes, the first goes whole and 25,536 bytes of
            // the second fill the 65,536-byte block, leaving a remainder of 4,464 for the next
            // one.
            if (record->length > size - offset) {
                const int head = size - offset;
                std::memcpy(block + offset, record->data.get(), head);
                offset += head;
                partial = record;
                remainder = record->length - head;
                break;
            }
            std::memcpy(block + offset, record->data.get(), record->length);
            offset += record->length;
            ++wholeRecords;
        }

        // The block is its own context; its completion frees it.
        const HRESULT result = m_port->Write(kWriteModeBulk, static_cast<ULONG>(size), block, block);
        // E_PENDING counts as accepted, so the block is left to its completion. Any other failure
        // drops the whole queue; clearQueue() can enter the lock again on this thread.
        if (FAILED(result) && result != E_PENDING) {
            CoTaskMemFree(block);
            clearQueue();
            return;
        }

        // The queue changes only once the write is accepted, so a failed block allocation loses
        // nothing.
        m_pendingTotal -= size;
        for (int i = 0; i < wholeRecords; ++i) {
            delete m_queue.front();
            m_queue.pop_front();
        }
        if (partial) {
            // The remainder can overlap the place it moves to, hence memmove.
            std::memmove(partial->data.get(), partial->data.get() + (partial->length - remainder), remainder);
            partial->length = remainder;
        }
    }
}
