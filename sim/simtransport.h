#pragma once

#include "transportkit/transport.h"
#include "simdriver.h"

// The simulated driver with one KT48xvLQ, shaped by the --sim options.
class SimTransport : public Transport
{
public:
    explicit SimTransport(const SimConfig &config);

    static TransportKind kind();

    bool logFileOpen() const override { return m_driver.logFileOpen(); }
    void install() override { m_driver.install(); }
    // Only a device kept in a state file is the same device in the next run.
    bool keepsDevices() const override { return !m_driver.config().statePath.isEmpty(); }

    SimDriver &driver() { return m_driver; }

private:
    SimDriver m_driver;
};
