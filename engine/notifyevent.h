#pragma once

#include <QEvent>
#include <QString>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

// Carries one decoded reply's outcome from the receive worker to the engine on the GUI thread.
class NotifyEvent : public QEvent
{
public:
    static constexpr QEvent::Type kType = QEvent::User;

    NotifyEvent(int reqId, quint8 status)
        : QEvent(kType)
        , reqId(reqId)
        , status(status)
    {
    }

    const int reqId;
    const quint8 status;

    // Qt's posted-event queue hands the event from the receive worker to the GUI thread under a
    // lock the thread sanitizer cannot see; these two mark that hand-over for it.
    static void markPosted(QEvent *event)
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_release(event);
#else
        Q_UNUSED(event);
#endif
    }
    static void markReceived(QEvent *event)
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(event);
#else
        Q_UNUSED(event);
#endif
    }
};

// Carries a device of the model coming or going, as its driver told it, to the engine on the GUI
// thread. Posted and received with NotifyEvent's marks.
class DeviceChangeEvent : public QEvent
{
public:
    static constexpr QEvent::Type kType = QEvent::Type(QEvent::User + 1);

    DeviceChangeEvent(bool arrived, const QString &location)
        : QEvent(kType)
        , arrived(arrived)
        , location(location)
    {
    }

    const bool arrived;
    const QString location; // where it is plugged in, "1-1.4"
};
