#pragma once

#include "transportkit/devicelog.h"

#include <QByteArray>
#include <QString>

#include <memory>

class QFile;

// One line of a recorded session that a replay plays: a message, or the device leaving or
// arriving.
struct ReplayStep
{
    DeviceLogEntry entry;
    int line = 0; // in the log, counted from 1
};

// A device log read back for a replay: its messages, departures and arrivals in order, the other
// notes left out. The file is outside input: anything it holds gives a value or an error. It is
// read as it is played, a line at a time, so that a log of any length needs one line's memory.
class ReplaySession
{
public:
    // A line longer than this is no line of a device log: a message is far shorter.
    static constexpr qint64 kMaxLineLength = 1 << 20;

    ReplaySession();
    ~ReplaySession();
    ReplaySession(ReplaySession &&other) noexcept;
    ReplaySession &operator=(ReplaySession &&other) noexcept;

    // Reads the log at path through once; false with *error, "<path>: <what is wrong>" or
    // "<path>:<line>: <what is wrong>", when it is no regular file, cannot be read, a line is
    // malformed, or the device leaves, arrives or talks in an order no device can. Then it holds
    // no steps; otherwise next() gives them from the first.
    bool load(const QString &path, QString *error);

    // The next step; false after the last. A log changed on disk while it is played ends there.
    bool next(ReplayStep *step);

private:
    // Reads the whole log: empty when it can be played, else ": <what>" or ":<line>: <what>".
    QString check();
    // Reads the step after the last one read: true with *step, false at the end without *error
    // or at a fault with it, ":<line>: <what>".
    bool read(ReplayStep *step, QString *error);
    bool rewind();

    std::unique_ptr<QFile> m_file;
    QByteArray m_buffer; // one line, reused
    int m_line = 0;
    bool m_attached = true;
};
