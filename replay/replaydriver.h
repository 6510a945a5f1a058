#pragma once

#include "transportkit/serviceregistration.h"
#include "replay/replaysession.h"

#include <QString>

#include <memory>

class ReplayCore;

enum class ReplayTiming {
    AtOnce,   // each recorded step follows the one before it at once
    Recorded, // each keeps its recorded gap from the one before it
};

// A bulk-port service that plays a recorded session back to the updater, over one KT48xvLQ at
// location 1-1 with serial number "REPLAY". Each whole message the host writes must be the next
// one the host sent in the recording; the device's messages that followed it are delivered, and
// the device leaves and arrives (with a new address) where it did. At the first message that
// differs, or one more than the recording holds, the device is gone for good, as one that
// vanished, and the difference is kept for a person to read. Owns the replay's thread; objects
// the updater still holds when it is destroyed fail from then on.
class ReplayDriver
{
public:
    explicit ReplayDriver(ReplaySession session, ReplayTiming timing = ReplayTiming::AtOnce);
    ~ReplayDriver();

    ReplayDriver(const ReplayDriver &) = delete;
    ReplayDriver &operator=(const ReplayDriver &) = delete;

    // Registers the service's factory under CLSID_UsbBulkPortService; undone by uninstall() and
    // by destruction.
    void install();
    void uninstall();

    // Once the run has ended: stops playing, after the step under way, if any, is played to its
    // end, so that what was played can be judged. The device is gone from then on.
    void stop();

    // Callable from any thread.
    bool hasDiverged() const;
    // Which host message differed and how; empty while the host follows the recording.
    QString divergence() const;
    // Every recorded step was played.
    bool isComplete() const;

private:
    std::shared_ptr<ReplayCore> m_core;
    ServiceRegistration m_registration;
};
