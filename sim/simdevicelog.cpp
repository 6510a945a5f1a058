/*
 * Turns messages in both directions into timestamped hex lines, kept in memory for lines() and,
 * once openFile() has succeeded, also written to a file. Both directions meet in add(), where one
 * mutex guards the list and the file together.
 */
#include "simdevicelog.h"

#include "simwire.h"

#include <QFile>

SimDeviceLog::SimDeviceLog()
{
    m_clock.start();
}

SimDeviceLog::~SimDeviceLog() = default;

bool SimDeviceLog::openFile(const QString &path)
{
    auto file = std::make_unique<QFile>(path);
    // A failed open returns before m_file is touched, so a file already in use stays in use. Lines
    // logged earlier are not copied into the new file.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_file = std::move(file);
    return true;
}

void SimDeviceLog::hostToDevice(const ByteVector &message)
{
    add(true, message);
}

void SimDeviceLog::deviceToHost(const ByteVector &message)
{
    add(false, message);
}

std::vector<std::string> SimDeviceLog::lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::string SimDeviceLog::formatLine(qint64 ms, bool toDevice, const std::uint8_t *bytes, std::size_t length)
{
    return std::to_string(ms) + (toDevice ? " H>D " : " D>H ") + SimWire::hex(bytes, length);
}

void SimDeviceLog::add(bool toDevice, const ByteVector &message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Read under the lock, so that time stamps follow the order of the lines.
    std::string line = formatLine(m_clock.elapsed(), toDevice, message.data(), message.size());
    if (m_file) {
        // Flushed per line so that a run that ends badly still leaves its log behind.
        m_file->write(line.data(), qint64(line.size()));
        m_file->write("\n", 1);
        m_file->flush();
    }
    m_lines.push_back(std::move(line));
}
