#pragma once

#include "driver/messageframer.h"
#include "platform/win32.h"
#include "port/usbbulkport.h"
#include "replay/divergence.h"
#include "replay/replaydriver.h"
#include "replay/replaysession.h"

#include <QElapsedTimer>
#include <QString>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

class IntervalThread;
class ReplayPort;

// The replay's state and its one worker thread, which plays the recording step by step: it
// matches the host's messages against the recorded ones, delivers the device's, lets the device
// leave and arrive, and completes the host's writes. Shared by the driver's objects, which may
// outlive the driver and then fail.
class ReplayCore : public std::enable_shared_from_this<ReplayCore>
{
public:
    ReplayCore(ReplaySession session, ReplayTiming timing);
    ~ReplayCore();

    ReplayCore(const ReplayCore &) = delete;
    ReplayCore &operator=(const ReplayCore &) = delete;

    void startWorker();
    // Stops the worker and lets go of every object; from then on writes fail. Not from the worker.
    void shutdown();

    // The device's current attachment, counted from 0; false while it is away.
    bool currentInstance(int *instance);
    static void fillRecord(int instance, UsbBulkDeviceInfo *record);
    // Fail for an attachment that has ended.
    HRESULT portCount(int instance, ULONG *count);
    HRESULT port(int instance, ULONG index, IUsbBulkPort **port);
    // The port's Write: frames the bytes for matching and queues the completion.
    HRESULT write(ReplayPort *port, ULONG length, void *block, void *context);
    // A port's receive observer came: recorded messages may be waiting for it.
    void wake();

    // The worker's step.
    void run();

    bool hasDiverged();
    QString divergence();
    bool isComplete();

private:
    struct Completion
    {
        ReplayPort *port; // referenced
        void *block;
        void *context;
        ULONG length;
    };

    // One recorded step played, or false when the next one must wait.
    bool playNext();
    bool isDueLocked(const ReplayStep &step) const;
    void advanceLocked();
    void readNextStep();
    // The steps' changes to the attachment hand its port to *released, for release outside the lock.
    bool matchHostMessageLocked(const ReplayStep &step, IUnknown **released);
    // The host's first waiting message is not the next recorded one, or none is left: the run ends.
    void divergeLocked(IUnknown **released);
    void leaveLocked(IUnknown **released);
    void completeWrites();

    ReplaySession m_session; // read by the worker alone, under the lock
    const ReplayTiming m_timing;
    QElapsedTimer m_clock;

    CRITICAL_SECTION m_lock;
    bool m_shutdown = false;
    std::optional<ReplayStep> m_step; // the next step to play; none after the last
    std::optional<std::uint16_t> m_sectorInProgress; // named by the last area setting played
    qint64 m_playedAt = 0;           // when the step before it was played, on m_clock
    qint64 m_playedMs = 0;           // and its recorded time
    bool m_attached = true;
    int m_instance = 0;
    ReplayPort *m_port = nullptr;    // the current attachment's port, referenced
    MessageFramer m_framer;          // the current attachment's written bytes
    std::deque<MessageFramer::Piece> m_written;
    std::deque<Completion> m_completions;
    int m_hostMessages = 0;          // matched so far
    std::optional<Divergence> m_divergence;

    std::unique_ptr<IntervalThread> m_worker;
};
