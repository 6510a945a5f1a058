#pragma once

#include "updaterapp.h"

#include "transportkit/transportfactory.h"
#include "platform/devicelock.h"
#include "platform/updaterecord.h"

#include <QCommandLineParser>

#include <memory>

// A dialog program's surroundings: the transport its options choose among those it offers, made
// and installed as the driver service the dialog's engine finds, and --image FILE, an update data
// file to write instead of the built-in image.
class TransportEnvironment : public UpdaterEnvironment
{
public:
    // program: the name it gives itself in messages; about: what --help says of it after its usage line.
    TransportEnvironment(const QString &program, const QString &about, const QList<TransportKind> &kinds);
    ~TransportEnvironment() override;

    bool prepare(const QStringList &arguments, int *exitCode) override;
    QString helpText() const override;
    void dialogCreated(UpdaterDlg *dialog) override;
    int exitCode(int dialogExitCode) override;

    // Makes the transport the arguments choose, not yet installed; false with *error for an
    // argument it refuses.
    bool makeTransport(const QStringList &arguments, QString *error);
    Transport *transport() const { return m_transport.get(); }

private:
    QList<QCommandLineOption> options() const;
    bool parse(const QStringList &arguments, QCommandLineParser *parser, QString *error) const;

    QString m_program;
    QString m_about;
    TransportFactory m_factory;
    std::unique_ptr<Transport> m_transport;
    DeviceLock m_deviceLock;
    UpdateRecord m_updateRecord;
    QString m_imagePath; // empty: the built-in image
};
