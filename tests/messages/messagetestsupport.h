#pragma once

#include "messages/bytevector.h"
#include "messages/messagetarget.h"
#include "messages/trace.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMetaType>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstdint>

// Shared fixtures for the message tests: hex literals, a recording target and a trace capture.

// "F0 43 30" -> the bytes; whitespace is ignored.
inline ByteVector hexBytes(const char *text)
{
    const QByteArray raw = QByteArray::fromHex(QByteArray(text).simplified().replace(' ', ""));
    return ByteVector(raw.begin(), raw.end());
}

inline QString toHex(const ByteVector &bytes)
{
    QString text;
    for (std::uint8_t b : bytes)
        text += QString::asprintf("%02X ", b);
    return text.trimmed();
}

// Stands in for the command manager: keeps every message handed over and every reply passed on.
class RecordingTarget : public MessageTarget
{
public:
    struct Reply
    {
        int commandId = 0;
        ByteVector bytes;
    };

    bool sendMessage(const ByteVector &message) override
    {
        sent.append(message);
        return sendResult;
    }

    void onReply(int commandId, const std::uint8_t *bytes, int length) override
    {
        replies.append({ commandId, ByteVector(bytes, bytes + length) });
    }

    bool sendResult = true;
    QList<ByteVector> sent;
    QList<Reply> replies;
};

// Turns the trace on, as --verbose does, and collects the debug lines written while it lives;
// other message types go to the previous handler.
class DebugCapture
{
public:
    DebugCapture()
    {
        {
            QMutexLocker locker(&s_mutex);
            s_lines.clear();
            s_times.clear();
            s_clock.start();
        }
        s_previous = qInstallMessageHandler(&DebugCapture::handler);
        Trace::enable();
    }
    ~DebugCapture()
    {
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(s_previous);
    }
    DebugCapture(const DebugCapture &) = delete;
    DebugCapture &operator=(const DebugCapture &) = delete;

    QStringList lines() const
    {
        QMutexLocker locker(&s_mutex);
        return s_lines;
    }
    // When each line came, in milliseconds since the capture began.
    QList<qint64> times() const
    {
        QMutexLocker locker(&s_mutex);
        return s_times;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type == QtDebugMsg) {
            // The receive worker traces too.
            QMutexLocker locker(&s_mutex);
            s_lines.append(message);
            s_times.append(s_clock.elapsed());
        } else if (s_previous) {
            s_previous(type, context, message);
        }
    }

    static inline QMutex s_mutex;
    static inline QtMessageHandler s_previous = nullptr;
    static inline QStringList s_lines;
    static inline QList<qint64> s_times;
    static inline QElapsedTimer s_clock;
};

Q_DECLARE_METATYPE(ByteVector)
