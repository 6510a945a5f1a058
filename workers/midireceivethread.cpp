/*
 * Turns a stream of byte blocks into messages ending in 0xF7 and passes them to the dispatcher.
 * onBytes() cuts the blocks and carries an unfinished tail over in m_fragment; enqueue() queues
 * finished messages under m_lock, and process() takes them out on the worker. A message has one
 * owner at a time: the cutter, then the queue, then the worker, which deletes it after routing.
 */
#include "midireceivethread.h"

#include "workers/midireceivedispatcher.h"

#include <climits>
#include <cstring>
#include <new>

MidiReceiveData::MidiReceiveData(std::unique_ptr<std::uint8_t[]> data, int length)
    : m_data(std::move(data))
    , m_length(length)
{
}

MidiReceiveData *MidiReceiveData::create(const MidiReceiveData *head, const std::uint8_t *data, int length)
{
    const int headLength = head ? head->length() : 0;
    // Compares by subtraction, since adding the two lengths first could overflow int.
    if (length < 0 || headLength > INT_MAX - length)
        return nullptr;
    const int total = headLength + length;
    std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[total > 0 ? total : 1]);
    if (!bytes)
        return nullptr;
    if (headLength > 0)
        std::memcpy(bytes.get(), head->data(), headLength);
    if (length > 0)
        std::memcpy(bytes.get() + headLength, data, length);
    return new (std::nothrow) MidiReceiveData(std::move(bytes), total);
}

MidiReceiveThread::MidiReceiveThread(MessageTarget *owner)
    : IntervalThread(kInterval, "Receive")
    , m_dispatcher(new (std::nothrow) MidiReceiveDispatcher(owner))
{
    // The dispatcher must be in place before the worker runs, because process() reads it without a
    // lock.
    start();
}

MidiReceiveThread::~MidiReceiveThread()
{
    stop();
    for (MidiReceiveData *message : m_queue)
        delete message;
    m_queue.clear();
    delete m_fragment;
    delete m_dispatcher;
}

void MidiReceiveThread::onBytes(const std::uint8_t *data, int length)
{
    if (isStopping() || !data)
        return;

    // Whether the fragment and count bytes from data[start] stay within one message's length.
    auto fits = [this](int count) {
        // With a 65,540-byte fragment, at most 4 more bytes fit in the limit of 65,544.
        return count <= kMaxMessageLength - (m_fragment ? m_fragment->length() : 0);
    };

    int start = 0;
    int count = 0;
    for (int i = 0; i < length; ++i) {
        ++count;
        // The block F0 43 F7 F0 43 gives a three-byte message and leaves a two-byte fragment; a
        // next block 10 F7 completes that to four bytes.
        if (data[i] == 0xF7) {
            MidiReceiveData *message = fits(count) ? MidiReceiveData::create(m_fragment, data + start, count)
                                                   : nullptr;
            delete m_fragment;
            m_fragment = nullptr;
            if (message)
                enqueue(message);
            start = i + 1;
            count = 0;
        } else if (data[i] == 0xF0) {
            start = i;
            count = 1;
        }
    }
    // Only a message waits for the next block: bytes outside one, kept, would be joined to the
    // front of the next message and make it unreadable.
    if (count > 0 && (m_fragment || data[start] == 0xF0)) {
        MidiReceiveData *rest = fits(count) ? MidiReceiveData::create(m_fragment, data + start, count) : nullptr;
        delete m_fragment;
        m_fragment = rest;
    }
    wake();
}

void MidiReceiveThread::enqueue(MidiReceiveData *message)
{
    {
        CriticalSectionLocker lock(&m_lock);
        if (static_cast<int>(m_queue.size()) < kMaxQueuedMessages
            && message->length() <= kMaxQueuedBytes - m_queuedBytes) {
            try {
                // If the list cannot grow, the byte total is still unchanged and the message is
                // deleted below, like one over a limit.
                m_queue.push_back(message);
                m_queuedBytes += message->length();
                return;
            } catch (const std::bad_alloc &) {
            }
        }
    }
    delete message;
}

int MidiReceiveThread::queuedMessageCount()
{
    CriticalSectionLocker lock(&m_lock);
    return static_cast<int>(m_queue.size());
}

void MidiReceiveThread::process()
{
    for (;;) {
        MidiReceiveData *message;
        {
            CriticalSectionLocker lock(&m_lock);
            // isStopping() takes m_lock again, which a critical section allows on the thread that
            // holds it. Messages left at a stop are deleted by the destructor.
            if (m_queue.empty() || isStopping())
                return;
            message = m_queue.front();
            m_queue.pop_front();
            m_queuedBytes -= message->length();
        }
        // Routing reaches the command manager, so it runs outside the lock.
        if (m_dispatcher)
            m_dispatcher->route(message->data(), message->length());
        delete message;
    }
}
