/*
 * Keeps a device's traffic and events as lines of text, in memory and, once openFile has
 * succeeded, in a file too. Messages and notes alike end in add, which puts the time in front and
 * stores the line under the mutex. parseLine goes the other way, turning one line back into an
 * entry, and shares its texts and layout with the writing side, so the two must change together.
 */
#include "devicelog.h"

#include <QByteArray>

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

namespace {

// parseLine tells departures and arrivals from other notes by comparing with these exact texts.
// Changing one would make the lines of existing logs read as plain notes.
constexpr char kLeftText[] = "device left";
constexpr char kArrivedText[] = "device arrived";
// Enough for any time a log can reach, few enough that the sum cannot overflow.
constexpr std::size_t kMaxTimeDigits = 15;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Bytes as "F0 43 F7": pairs of hex digits separated by single spaces, at least one.
bool parseHexBytes(const std::string &text, ByteVector *bytes, std::string *error)
{
    if (text.empty()) {
        *error = "the message has no bytes";
        return false;
    }
    // Each step covers two digits and the space after them: "F0 43 F7" has 8 characters and is
    // read at 0, 3 and 6.
    for (std::size_t at = 0; at < text.size(); at += 3) {
        const int high = hexValue(text[at]);
        // A missing second digit counts as a bad one, so "F0 4" fails at column 4 instead of
        // reading past the end.
        const int low = at + 1 < text.size() ? hexValue(text[at + 1]) : -1;
        if (high < 0 || low < 0) {
            *error = "\"" + text.substr(at, 2) + "\" at column " + std::to_string(at + 1)
                    + " of the message is not a hex byte";
            return false;
        }
        if (at + 2 < text.size() && text[at + 2] != ' ') {
            *error = "the message's bytes are not separated by single spaces (column " + std::to_string(at + 3) + ")";
            return false;
        }
        // With "F0 " the next step would start at 3, the end of the text, and the loop would
        // finish without noticing the stray space.
        if (at + 3 == text.size()) {
            *error = "the message ends in a space";
            return false;
        }
        bytes->push_back(std::uint8_t(high * 16 + low));
    }
    return true;
}

// Whether a writer could open path now without waiting: for a FIFO, whether a program reads it.
bool hasReader(const QString &path)
{
    // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody reads it, where a
    // plain open would block.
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
    // Opened as a local first: if that fails, a file already in use stays in place. The mutex is
    // held just for the exchange, so logging threads do not wait for the open.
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

void DeviceLog::deviceLeft()
{
    note(kLeftText);
}

void DeviceLog::deviceArrived()
{
    note(kArrivedText);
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

bool DeviceLog::parseLine(const std::string &line, DeviceLogEntry *entry, std::string *error)
{
    std::string text = line;
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    // Filled in place of *entry, which therefore stays untouched when the line is refused.
    DeviceLogEntry read;
    std::size_t digits = 0;
    // Goes one digit past the limit, so that a time that is too long can be told from one of
    // exactly 15 digits. Even 16 digits fit in 64 bits.
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits <= kMaxTimeDigits; ++digits)
        read.ms = read.ms * 10 + (text[digits] - '0');
    if (digits == 0) {
        *error = text.empty() ? "the line is empty" : "the line does not begin with a time in milliseconds";
        return false;
    }
    if (digits > kMaxTimeDigits) {
        *error = "the time has more than " + std::to_string(kMaxTimeDigits) + " digits";
        return false;
    }
    const std::string rest = text.substr(digits);
    // An empty note is written as " -- "; the bare " --" is accepted too, as left by an editor
    // that strips trailing spaces.
    if (rest == " --" || rest.compare(0, 4, " -- ") == 0) {
        // The size test matters for " --": substr(4) on its three characters would throw.
        const std::string note = rest.size() > 4 ? rest.substr(4) : std::string();
        read.kind = note == kLeftText ? DeviceLogEntry::Kind::Left
                : note == kArrivedText ? DeviceLogEntry::Kind::Arrived
                                       : DeviceLogEntry::Kind::Note;
    } else if (rest.compare(0, 5, " H>D ") == 0 || rest.compare(0, 5, " D>H ") == 0) {
        // Both prefixes are five characters long and differ at index 1: " H>D F0 F7" gives 'H',
        // and the bytes start at 5.
        read.kind = rest[1] == 'H' ? DeviceLogEntry::Kind::HostToDevice : DeviceLogEntry::Kind::DeviceToHost;
        if (!parseHexBytes(rest.substr(5), &read.bytes, error))
            return false;
    } else {
        *error = "the time is not followed by \" H>D \", \" D>H \" or \" -- \"";
        return false;
    }
    *entry = std::move(read);
    return true;
}

std::string DeviceLog::messageText(bool toDevice, const std::uint8_t *bytes, std::size_t length)
{
    // fromRawData does not copy, which is fine here because toHex makes its own text before the
    // expression ends. F0 43 F7 to the device becomes " H>D F0 43 F7".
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
    // Kept whether or not the file took it, so lines() is complete even after a failed write.
    m_lines.push_back(std::move(line));
}
