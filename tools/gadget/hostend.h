#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// How a gadget's function reaches the host: the bytes the host sends come out of received(), and
// send() takes the bytes for the host. Lives on the main thread.
class HostEnd : public QObject
{
    Q_OBJECT

public:
    // The most bytes one received() carries.
    static constexpr int kMaxReceivedLength = 16 * 1024;

    using QObject::QObject;

    // Once, after the gadget is made and before its first bind.
    virtual bool prepare(QString *error) = 0;
    // Right after each bind, before the host can have sent anything.
    virtual bool open(QString *error) = 0;
    // Before each unbind: what was not sent yet is dropped.
    virtual void close() = 0;
    virtual void send(const QByteArray &bytes) = 0;

Q_SIGNALS:
    void received(const QByteArray &bytes);
    // Bytes given to send() have gone towards the host; see each end for how far.
    void sent();
};
