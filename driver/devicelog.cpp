#include "devicelog.h"

#include <QByteArray>

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Whether a writer could open path now without waiting: for a FIFO, whether a program reads it.
bool hasReader(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

DeviceLog::DeviceLog()
{
    m_clock.start();
}

DeviceLog::~DeviceLog() = default;

bool DeviceLog::openFile(const QString &path)
{
    const QFileInfo info(path);
    if (info.exists() && !info.isFile() && !hasReader(path))
        return false;
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_file = std::move(file);
    return true;
}

void DeviceLog::hostToDevice(const ByteVector &message)
{
    add(messageText(true, message.data(), message.size()));
}

void DeviceLog::deviceToHost(const ByteVector &message)
{
    add(messageText(false, message.data(), message.size()));
}

void DeviceLog::note(const std::string &text)
{
    add(" -- " + text);
}

std::vector<std::string> DeviceLog::lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::string DeviceLog::formatLine(qint64 ms, bool toDevice, const std::uint8_t *bytes, std::size_t length)
{
    return std::to_string(ms) + messageText(toDevice, bytes, length);
}

std::string DeviceLog::messageText(bool toDevice, const std::uint8_t *bytes, std::size_t length)
{
    return (toDevice ? " H>D " : " D>H ") + QByteArray::fromRawData(reinterpret_cast<const char *>(bytes), qsizetype(length)).toHex(' ').toUpper().toStdString();
}

void DeviceLog::add(const std::string &afterTime)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Timed under the lock, so that the times of the lines never go back.
    std::string line = std::to_string(m_clock.elapsed()) + afterTime;
    if (m_file && !m_fileFailed) {
        // Flushed per line so that a run that ends badly still leaves its log behind.
        const bool written = m_file->write(line.data(), qint64(line.size())) == qint64(line.size())
                && m_file->write("\n", 1) == 1 && m_file->flush();
        // Said once; the update itself does not depend on its log.
        if (!written) {
            m_fileFailed = true;
            qWarning("The device log %s could not be written (%s); the run goes on without it.",
                     qPrintable(m_file->fileName()), qPrintable(m_file->errorString()));
        }
    }
    m_lines.push_back(std::move(line));
}
