#pragma once

#include "sim/simdriver.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

class UsbDriver;
class UsbTestbed;

// One emulated device on a bus of its own, behind the USB driver installed for the engine, and
// followed while it leaves and returns. Needs umockdev's preload in this process.
class UsbBus
{
public:
    explicit UsbBus(const SimConfig &config);
    ~UsbBus();

    UsbBus(const UsbBus &) = delete;
    UsbBus &operator=(const UsbBus &) = delete;

    // layout: one of the testbed's generated layouts, "vendor" or "midi" for instance.
    bool start(const QString &layout, QString *error);
    // Why the bus stopped following the device; empty while it follows.
    QString followError() const { return m_followError; }
    // The USB driver's device log so far, one line each.
    QStringList hostLog() const;

    SimDriver simulator;

private:
    QTemporaryDir m_logDir;
    std::unique_ptr<UsbTestbed> m_testbed;
    std::unique_ptr<UsbDriver> m_usb;
    QTimer m_follower;
    QString m_followError;
};
