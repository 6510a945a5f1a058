#pragma once

#include "driver/devicelog.h"

#include <QString>

#include <vector>

// One line of a recorded session that a replay plays: a message, or the device leaving or
// arriving.
struct ReplayStep
{
    DeviceLogEntry entry;
    int line = 0; // in the log, counted from 1
};

// A device log read back for a replay: its messages, departures and arrivals in order, the
// other notes left out. The file is outside input: anything it holds gives a value or an error.
class ReplaySession
{
public:
    // A line longer than this is no line of a device log: a message is far shorter.
    static constexpr qint64 kMaxLineLength = 1 << 20;

    // Replaces the steps with the log at path; false with *error, "<path>:<line>: <what is
    // wrong>", when it cannot be read, a line is malformed, or the device leaves, arrives or
    // talks in an order no device can. The steps are then empty.
    bool load(const QString &path, QString *error);

    const std::vector<ReplayStep> &steps() const { return m_steps; }

private:
    std::vector<ReplayStep> m_steps;
};
