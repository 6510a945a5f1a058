#pragma once

#include "hostend.h"

#include <linux/aio_abi.h>

class QSocketNotifier;

// The host's end through FunctionFS: one vendor-specific interface with a bulk IN and a bulk OUT
// endpoint, the bytes as they are. Its files stay open across binds, since a FunctionFS daemon
// that lets go of them takes the function off the bus. The endpoints are driven by asynchronous
// I/O, whose completions and ep0's events the event loop watches: a FunctionFS endpoint cannot be
// polled. sent() is emitted when the host's IN transfer has taken the bytes.
class FfsEnd : public HostEnd
{
    Q_OBJECT

public:
    // path is where the function's FunctionFS instance is mounted.
    explicit FfsEnd(const QString &path, QObject *parent = nullptr);
    ~FfsEnd() override;

    bool prepare(QString *error) override;
    bool open(QString *error) override;
    void close() override;
    void send(const QByteArray &bytes) override;

private:
    struct Transfer
    {
        iocb control = {};
        QByteArray buffer;
        bool busy = false;
    };

    bool openFile(const QString &name, int *fd, QString *error);
    bool writeToEp0(const QByteArray &bytes, const QString &what, QString *error);
    void readEvents();
    void reapCompletions();
    // Each starts its transfer when the endpoints are enabled and it is not under way yet.
    void startReceive();
    void startTransmit();
    bool submit(Transfer *transfer, int fd, int opcode);

    const QString m_path;
    int m_ep0 = -1;
    int m_in = -1;   // ep1, the bulk IN endpoint
    int m_out = -1;  // ep2, the bulk OUT endpoint
    int m_done = -1; // an eventfd the completions count on
    aio_context_t m_aio = 0;
    QSocketNotifier *m_events = nullptr;
    QSocketNotifier *m_completions = nullptr;
    bool m_enabled = false; // the host has configured the device, and the endpoints run
    Transfer m_receive;
    Transfer m_transmit;
    QByteArray m_pending; // for the host, not yet under way
};
