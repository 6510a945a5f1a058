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

// Every message between host and device, one line each: "<ms> H>D <hex>" or "<ms> D>H <hex>",
// ms since the log was created. The simulated device and the USB service both write it, and tools
// read these lines, so the form stays as it is. What happened on the wire besides the messages (a
// failed transfer, bytes lost) is a line "<ms> -- <text>", which readers of messages skip.
// Callable from any thread.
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

    std::vector<std::string> lines() const;

    static std::string formatLine(qint64 ms, bool toDevice, const std::uint8_t *bytes, std::size_t length);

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
