#pragma once

#include "workers/intervalthread.h"

#include <cstdint>
#include <list>
#include <memory>

class MessageTarget;
class MidiReceiveDispatcher;

// One received message, or the bytes of one whose end has not come yet, in a copy of its own.
class MidiReceiveData
{
public:
    // head's bytes (when there is a head) followed by length bytes from data; null when memory runs out.
    static MidiReceiveData *create(const MidiReceiveData *head, const std::uint8_t *data, int length);
    virtual ~MidiReceiveData() = default;

    MidiReceiveData(const MidiReceiveData &) = delete;
    MidiReceiveData &operator=(const MidiReceiveData &) = delete;

    const std::uint8_t *data() const { return m_data.get(); }
    int length() const { return m_length; }

private:
    MidiReceiveData(std::unique_ptr<std::uint8_t[]> data, int length);

    std::unique_ptr<std::uint8_t[]> m_data;
    int m_length = 0;
};

// The receive worker "Receive": cuts the driver's blocks into whole system-exclusive messages
// on the driver's thread, and routes them on its own worker, so that the driver's thread only
// copies and queues.
class MidiReceiveThread : public IntervalThread
{
public:
    // A wake only looks at the queue again; every block wakes the worker itself.
    static constexpr int kInterval = 50;
    // No message the device may send is longer than the largest bulk dump a byte count can
    // describe, even read as a full 16 bits: seven header bytes, 65,535 counted bytes, the
    // checksum and 0xF7. Longer runs without 0xF7 come from a faulty device and are dropped.
    static constexpr int kMaxMessageLength = 7 + 0xFFFF + 2;
    // The worker drains the queue at every block, so valid traffic leaves a handful of messages
    // in it; these limits only keep a worker that cannot keep up from taking all memory.
    static constexpr int kMaxQueuedMessages = 1024;
    static constexpr int kMaxQueuedBytes = 1024 * 1024;

    // The worker runs from here on, whether a port is open or not.
    explicit MidiReceiveThread(MessageTarget *owner);
    ~MidiReceiveThread() override;

    // On the driver's thread, one block at a time.
    void onBytes(const std::uint8_t *data, int length);

    int queuedMessageCount();

protected:
    void process() override;

private:
    void enqueue(MidiReceiveData *message);

    MidiReceiveDispatcher *m_dispatcher = nullptr;
    // Guarded by m_lock.
    std::list<MidiReceiveData *> m_queue;
    int m_queuedBytes = 0;
    // Touched by onBytes only.
    MidiReceiveData *m_fragment = nullptr;
};
