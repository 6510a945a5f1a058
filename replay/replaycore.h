#pragma once

#include "transportkit/messageframer.h"
#include "transportkit/drivercore.h"
#include "driverinterface/usbbulkport.h"
#include "replay/divergence.h"
#include "replay/replaydriver.h"
#include "replay/replaysession.h"

#include <QElapsedTimer>
#include <QString>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

// The replay on the driver kit, with one worker thread that plays the recording step by step: it
// matches the host's messages against the recorded ones, delivers the device's, lets the device
// leave and arrive, telling the services' observers, and completes the host's writes. Its one
// device is slot 0; each arrival is a new attachment.
class ReplayCore final : public DriverCore
{
public:
    ReplayCore(ReplaySession session, ReplayTiming timing);
    ~ReplayCore() override;

    bool hasDiverged();
    QString divergence();
    bool isComplete();

protected:
    std::vector<Worker> workers() override;
    void listLocked(std::vector<Listed> *list) override;
    bool isCurrentLocked(const Attachment &a) const override;
    ULONG portCountLocked(const Attachment &a) const override;
    HRESULT writeLocked(BulkPort *port, ULONG length, void *block, void *context) override;
    // Recorded messages may be waiting for it.
    void receiverRegisteredLocked() override;
    void shutdownLocked(std::deque<Completion> *unheard) override;

private:
    // The worker's step.
    void run();
    // One recorded step played, or false when the next one must wait.
    bool playNext();
    bool isDueLocked(const ReplayStep &step) const;
    void advanceLocked();
    void readNextStep();
    DeviceIdentity identityLocked() const;
    // The steps' changes to the attachment hand its port to *release, for release outside the lock.
    bool matchHostMessageLocked(const ReplayStep &step, std::vector<IUnknown *> *release);
    // The host's first waiting message is not the next recorded one, or none is left: the run ends.
    void divergeLocked(std::vector<IUnknown *> *release);
    void leaveLocked(std::vector<IUnknown *> *release);

    ReplaySession m_session; // read by the worker alone, under the lock
    const ReplayTiming m_timing;
    QElapsedTimer m_clock;

    std::optional<ReplayStep> m_step; // the next step to play; none after the last
    std::optional<std::uint16_t> m_sectorInProgress; // named by the last area setting played
    qint64 m_playedAt = 0;           // when the step before it was played, on m_clock
    qint64 m_playedMs = 0;           // and its recorded time
    bool m_attached = true;
    int m_instance = 0;              // the current attachment's generation
    MessageFramer m_framer;          // the current attachment's written bytes
    std::deque<MessageFramer::Piece> m_written;
    int m_hostMessages = 0;          // matched so far
    std::optional<Divergence> m_divergence;
};
