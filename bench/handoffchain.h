#pragma once

#include "messages/bytevector.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Worker threads in a row, joined by plain mutex and condition-variable queues: what the port's
// hand-offs would cost with nothing but the hand-offs. An item goes from the caller through every
// worker and back to the caller, so a trip is workers + 1 hand-offs.
class HandOffChain
{
public:
    using Clock = std::chrono::steady_clock;

    struct Item
    {
        ByteVector bytes;
        Clock::time_point sent;               // the caller handed it to the first worker
        std::vector<Clock::time_point> taken; // when each worker took it
        Clock::time_point back;               // the caller had it again
    };

    // work, when given, runs on worker i (from 0) before the item moves on.
    explicit HandOffChain(int workers, std::function<void(int, Item &)> work = {})
        : m_workers(workers)
        , m_work(std::move(work))
    {
        for (int i = 0; i <= workers; ++i)
            m_queues.push_back(std::make_unique<Queue>());
        for (int i = 0; i < workers; ++i)
            m_threads.emplace_back([this, i] { run(i); });
    }

    ~HandOffChain()
    {
        for (auto &queue : m_queues)
            queue->close();
        for (std::thread &thread : m_threads)
            thread.join();
    }

    HandOffChain(const HandOffChain &) = delete;
    HandOffChain &operator=(const HandOffChain &) = delete;

    // Sends the item along and waits for it to come back.
    Item trip(Item item)
    {
        item.taken.resize(std::size_t(m_workers));
        item.sent = Clock::now();
        m_queues.front()->push(std::move(item));
        Item back;
        m_queues.back()->pop(&back);
        back.back = Clock::now();
        return back;
    }

private:
    class Queue
    {
    public:
        void push(Item item)
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_items.push_back(std::move(item));
            }
            m_ready.notify_one();
        }

        // False once closed.
        bool pop(Item *item)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_ready.wait(lock, [this] { return m_closed || !m_items.empty(); });
            if (m_items.empty())
                return false;
            *item = std::move(m_items.front());
            m_items.pop_front();
            return true;
        }

        void close()
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_closed = true;
            }
            m_ready.notify_all();
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_ready;
        std::deque<Item> m_items;
        bool m_closed = false;
    };

    void run(int index)
    {
        Item item;
        while (m_queues[std::size_t(index)]->pop(&item)) {
            item.taken[std::size_t(index)] = Clock::now();
            if (m_work)
                m_work(index, item);
            m_queues[std::size_t(index) + 1]->push(std::move(item));
        }
    }

    const int m_workers;
    std::function<void(int, Item &)> m_work;
    std::vector<std::unique_ptr<Queue>> m_queues; // one per worker, the last one the caller's
    std::vector<std::thread> m_threads;
};
