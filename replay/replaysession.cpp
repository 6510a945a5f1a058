#include "replaysession.h"

#include <QFile>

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

bool ReplaySession::load(const QString &path, QString *error)
{
    m_steps.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot be read: %2").arg(path, file.errorString());
        return false;
    }
    std::vector<ReplayStep> steps;
    bool attached = true;
    bool anyMessage = false;
    int number = 0;
    const auto fail = [&](const QString &what) {
        *error = QStringLiteral("%1:%2: %3").arg(path).arg(number).arg(what);
        return false;
    };
    while (!file.atEnd()) {
        ++number;
        // The longest line, its newline, and one byte more to tell a longer one.
        QByteArray line = file.readLine(kMaxLineLength + 2);
        if (line.isEmpty() && file.error() != QFileDevice::NoError)
            return fail(QStringLiteral("cannot be read: %1").arg(file.errorString()));
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.size() > kMaxLineLength)
            return fail(QStringLiteral("the line is longer than %1 bytes").arg(kMaxLineLength));
        ReplayStep step;
        step.line = number;
        std::string what;
        if (!DeviceLog::parseLine(line.toStdString(), &step.entry, &what))
            return fail(QString::fromStdString(what));
        if (step.entry.kind == Kind::Note)
            continue;
        if (const char *wrong = orderError(step.entry.kind, attached))
            return fail(QString::fromLatin1(wrong));
        if (step.entry.kind == Kind::Left || step.entry.kind == Kind::Arrived)
            attached = step.entry.kind == Kind::Arrived;
        anyMessage = anyMessage || step.entry.kind == Kind::HostToDevice || step.entry.kind == Kind::DeviceToHost;
        steps.push_back(std::move(step));
    }
    if (!anyMessage) {
        *error = QStringLiteral("%1: holds no messages").arg(path);
        return false;
    }
    m_steps = std::move(steps);
    return true;
}
