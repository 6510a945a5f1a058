#pragma once

#include <QEvent>

// Carries one decoded reply's outcome from the receive worker to the engine on the GUI thread.
class NotifyEvent : public QEvent
{
public:
    NotifyEvent(int reqId, quint8 status)
        : QEvent(QEvent::User)
        , reqId(reqId)
        , status(status)
    {
    }

    const int reqId;
    const quint8 status;
};
