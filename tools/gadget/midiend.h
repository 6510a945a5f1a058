#pragma once

#include "hostend.h"

class QSocketNotifier;

// The host's end through f_midi: the gadget's own ALSA rawmidi device carries the bytes of the
// host's USB-MIDI packets both ways. f_midi drops what the host sends while the device is not
// open, and makes the device anew at each bind: so it is opened right after each bind. sent() is
// emitted when the bytes are in the rawmidi device's buffer, from which f_midi answers the host's
// next IN transfer.
class MidiEnd : public HostEnd
{
    Q_OBJECT

public:
    // cardId is the f_midi function's ALSA card id.
    explicit MidiEnd(const QString &cardId, QObject *parent = nullptr);
    ~MidiEnd() override;

    bool prepare(QString *error) override;
    bool open(QString *error) override;
    void close() override;
    void send(const QByteArray &bytes) override;

private:
    void readAvailable();
    void writePending();

    const QString m_cardId;
    int m_fd = -1;
    QSocketNotifier *m_readable = nullptr;
    QSocketNotifier *m_writable = nullptr;
    QByteArray m_pending; // for the host, not yet taken by the device
};
