#pragma once

#include "transportkit/transport.h"
#include "replaydriver.h"
#include "replaysession.h"

// A session recorded with --device-log, played back to the updater by --replay LOG. A run that
// parts from the recording ends as if the device had vanished, and exits with kExitDiverged.
class ReplayTransport : public Transport
{
public:
    static constexpr int kExitDiverged = 7;

    ReplayTransport(ReplaySession session, ReplayTiming timing);

    static TransportKind kind();

    bool logFileOpen() const override { return true; }
    void install() override { m_driver.install(); }
    int finished(int runExitCode, QString *verdict) override;

private:
    ReplayDriver m_driver;
};
