/*
 * Turns a device log into replay steps, one line at a time. load() opens the file, lets check()
 * read it to the end, then rewinds so that next() gives the same steps again from the first. Both
 * passes go through read(), which carries the line number and whether the device is attached from
 * one call to the next. rewind() must therefore reset these together with the file position.
 */
#include "replaysession.h"

#include <QFile>
#include <QFileInfo>

namespace {

using Kind = DeviceLogEntry::Kind;

// What is wrong with a step where it stands, or nothing: the device is attached at the start,
// leaves only while attached, arrives only while away, and talks only while attached.
const char *orderError(Kind kind, bool attached)
{
    if (kind == Kind::Left && !attached)
        return "the device leaves while it is away";
    if (kind == Kind::Arrived && attached)
        return "the device arrives while it is attached";
    if ((kind == Kind::HostToDevice || kind == Kind::DeviceToHost) && !attached)
        return "a message while the device is away";
    return nullptr;
}

} // namespace

// Defaulted here and not in the header, where QFile is only declared: destroying the unique_ptr's
// file needs the complete type.
ReplaySession::ReplaySession() = default;
ReplaySession::~ReplaySession() = default;
ReplaySession::ReplaySession(ReplaySession &&other) noexcept = default;
ReplaySession &ReplaySession::operator=(ReplaySession &&other) noexcept = default;

bool ReplaySession::load(const QString &path, QString *error)
{
    // Dropped before anything can fail, so the early return below leaves no steps of a log loaded
    // earlier.
    m_file.reset();
    // A FIFO or a device would block or never end.
    const QFileInfo info(path);
    // A path that does not exist passes, so that open() fails on it and gives the system's reason.
    if (info.exists() && !info.isFile()) {
        *error = QStringLiteral("%1: cannot be read: not a regular file").arg(path);
        return false;
    }
    m_file = std::make_unique<QFile>(path);
    // readLine() keeps one byte of the size it is given for a terminating zero. This leaves room
    // for 1048576 bytes and a newline; a line one byte longer comes back as 1048577 bytes without
    // its newline and fails the length check in read().
    m_buffer.resize(kMaxLineLength + 2);
    QString what;
    if (!m_file->open(QIODevice::ReadOnly))
        what = QStringLiteral(": cannot be read: ") + m_file->errorString();
    else
        what = check();
    if (what.isEmpty() && !rewind())
        what = QStringLiteral(": cannot be read: ") + m_file->errorString();
    if (!what.isEmpty()) {
        *error = path + what;
        m_file.reset();
        return false;
    }
    return true;
}

QString ReplaySession::check()
{
    if (!rewind())
        return QStringLiteral(": cannot be read: ") + m_file->errorString();
    bool anyMessage = false;
    ReplayStep step;
    QString error;
    while (read(&step, &error))
        anyMessage = anyMessage || step.entry.kind == Kind::HostToDevice || step.entry.kind == Kind::DeviceToHost;
    // The loop ends alike at the end of the log and at a fault; only error tells which. A log of
    // nothing but departures and arrivals is refused too.
    if (error.isEmpty() && !anyMessage)
        error = QStringLiteral(": holds no messages");
    return error;
}

bool ReplaySession::next(ReplayStep *step)
{
    QString error;
    if (m_file && read(step, &error))
        return true;
    // After the end or a fault the file is gone, so each later call returns false as well. The
    // fault's text is dropped.
    m_file.reset();
    return false;
}

bool ReplaySession::rewind()
{
    m_line = 0;
    m_attached = true;
    return m_file->seek(0);
}

bool ReplaySession::read(ReplayStep *step, QString *error)
{
    const auto fail = [&](const QString &what) {
        *error = QStringLiteral(":%1: %2").arg(m_line).arg(what);
        return false;
    };
    while (!m_file->atEnd()) {
        ++m_line;
        // The longest line, its newline, and one byte more to tell a longer one.
        qint64 length = m_file->readLine(m_buffer.data(), m_buffer.size());
        if (length < 0)
            return fail(QStringLiteral("cannot be read: %1").arg(m_file->errorString()));
        // The last line may end without a newline, so one is cut off only where it stands.
        if (length > 0 && m_buffer.at(length - 1) == '\n')
            --length;
        if (length > kMaxLineLength)
            return fail(QStringLiteral("the line is longer than %1 bytes").arg(kMaxLineLength));
        std::string what;
        if (!DeviceLog::parseLine(std::string(m_buffer.constData(), std::size_t(length)), &step->entry, &what))
            return fail(QString::fromStdString(what));
        // Skipped notes have been counted in m_line, so a step's line still matches the log.
        if (step->entry.kind == Kind::Note)
            continue;
        if (const char *wrong = orderError(step->entry.kind, m_attached))
            return fail(QString::fromLatin1(wrong));
        // Changed only after orderError() has judged the step against the state before it;
        // messages leave it alone.
        if (step->entry.kind == Kind::Left || step->entry.kind == Kind::Arrived)
            m_attached = step->entry.kind == Kind::Arrived;
        step->line = m_line;
        return true;
    }
    return false;
}
