#pragma once

#include "messages/bytevector.h"

#include <QElapsedTimer>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QFile;

// One line of a device log, read back.
struct DeviceLogEntry
{
    enum class Kind { HostToDevice, DeviceToHost, Left, Arrived, Note };

    qint64 ms = 0;
    Kind kind = Kind::Note;
    ByteVector bytes; // the message; empty for the other kinds
};

// The device log: every message between host and device and what else happened to the device,
// one line each, ms counting milliseconds since the log was created and never going back:
//
//   <ms> H>D <hex>          a message the host sent to the device
//   <ms> D>H <hex>          a message the device sent to the host
//   <ms> -- device left     the device left the device list: a restart, or gone for good
//   <ms> -- device arrived  the device is listed again after it left, as a new attachment
//   <ms> -- <text>          anything else a person should know: a failed transfer, bytes lost
//
// <ms> is decimal; <hex> is the message's bytes, two upper-case hex digits each, separated by
// single spaces: F0 first and F7 last for a whole message. Logs written before departures and
// arrivals were recorded hold none of those two lines and read as they are. Readers of messages
// skip the other "--" lines. The simulated device and the USB service write the log, tools and
// the replay read it, so the form stays as it is. Callable from any thread.
class DeviceLog
{
public:
    DeviceLog();
    ~DeviceLog();

    DeviceLog(const DeviceLog &) = delete;
    DeviceLog &operator=(const DeviceLog &) = delete;

    // Writes every following line to path as well (the file is replaced). A FIFO is taken when a
    // program reads it, so that the traffic can be watched live; without a reader it is refused,
    // since opening it would wait for ever.
    bool openFile(const QString &path);

    void hostToDevice(const ByteVector &message);
    void deviceToHost(const ByteVector &message);
    void note(const std::string &text);
    void deviceLeft();
    void deviceArrived();

    std::vector<std::string> lines() const;

    static std::string formatLine(qint64 ms, bool toDevice, const std::uint8_t *bytes, std::size_t length);
    // Reads one line, without its newline; false with *error saying what is wrong. Takes
    // lower-case hex digits and a trailing carriage return as well.
    static bool parseLine(const std::string &line, DeviceLogEntry *entry, std::string *error);

private:
    static std::string messageText(bool toDevice, const std::uint8_t *bytes, std::size_t length);
    // afterTime: the line without its time.
    void add(const std::string &afterTime);

    mutable std::mutex m_mutex;
    QElapsedTimer m_clock;
    std::unique_ptr<QFile> m_file;
    bool m_fileFailed = false;
    std::vector<std::string> m_lines;
};
