#pragma once

#include "updaterapp.h"

#include "sim/simconfig.h"

#include <QString>

#include <memory>

class SimDriver;

// The simulator build's surroundings: reads the --sim options and installs a simulated driver
// with one KT48xvLQ as the driver service the dialog's engine finds. By default the device runs
// an older main firmware, so that an update is needed.
class SimEnvironment : public UpdaterEnvironment
{
public:
    SimEnvironment();
    ~SimEnvironment() override;

    bool prepare(const QStringList &arguments, int *exitCode) override;
    QString helpText() const override;

    // Reads the options into config. False with *error for an option the simulator cannot use or
    // an argument it does not know.
    static bool parseOptions(const QStringList &arguments, SimConfig *config, QString *error);

    // Installs the driver for config; false when its device log cannot be written.
    bool attach(const SimConfig &config, QString *error = nullptr);
    SimDriver *driver() const { return m_driver.get(); }

private:
    std::unique_ptr<SimDriver> m_driver;
};
