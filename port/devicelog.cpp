/*
 * Records messages of both directions as text lines stamped with the milliseconds since
 * construction. Both directions go through add, which keeps the line in memory and, once openFile
 * has succeeded, also writes it to the file. One mutex guards the lines and the file.
 */
#include "devicelog.h"

#include <QByteArray>

#include <QFile>

DeviceLog::DeviceLog()
{
    m_clock.start();
}

DeviceLog::~DeviceLog() = default;

bool DeviceLog::openFile(const QString &path)
{
    // Opened into a local first, so that a failure leaves the current file in use. Lines logged
    // earlier are not copied into the new one.
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_file = std::move(file);
    return true;
}

void DeviceLog::hostToDevice(const ByteVector &message)
{
    add(true, message);
}

void DeviceLog::deviceToHost(const ByteVector &message)
{
    add(false, message);
}

std::vector<std::string> DeviceLog::lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::string DeviceLog::formatLine(qint64 ms, bool toDevice, const std::uint8_t *bytes, std::size_t length)
{
    // Bytes F0 43 sent to the device at 12 ms give "12 H>D F0 43".
    return std::to_string(ms) + (toDevice ? " H>D " : " D>H ") + QByteArray::fromRawData(reinterpret_cast<const char *>(bytes), qsizetype(length)).toHex(' ').toUpper().toStdString();
}

void DeviceLog::add(bool toDevice, const ByteVector &message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Reading the clock under the lock keeps the lines in the order of their times.
    std::string line = formatLine(m_clock.elapsed(), toDevice, message.data(), message.size());
    if (m_file) {
        // Flushed per line so that a run that ends badly still leaves its log behind.
        m_file->write(line.data(), qint64(line.size()));
        m_file->write("\n", 1);
        m_file->flush();
    }
    m_lines.push_back(std::move(line));
}
