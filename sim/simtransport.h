#pragma once

#include "driver/transport.h"
#include "simdriver.h"

// The simulated driver with one KT48xvLQ, shaped by the --sim options.
class SimTransport : public Transport
{
public:
    explicit SimTransport(const SimConfig &config);

    static TransportKind kind();

    bool logFileOpen() const override { return m_driver.logFileOpen(); }
    void install() override { m_driver.install(); }

    SimDriver &driver() { return m_driver; }

private:
    SimDriver m_driver;
};
