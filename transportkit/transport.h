#pragma once

#include "platform/buspath.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

// What a transport can say of one attached device of the model beyond its record, found by its
// place (DeviceIdentity::location()).
struct DeviceDetails
{
    QString place;
    // For devices --verbose: the member of the device's JSON row it goes under, and its value.
    QString jsonKey;
    QJsonObject json;
    // The same for a person, whole lines to go beneath the device's line.
    QString text;
    // Why the options given leave the device no port, for a person; empty when they do not.
    QString choiceProblem;
};

// One way of reaching the device, made from a program's command line. install() registers its
// bulk-port service, which the engine then creates as it would any driver.
class Transport
{
public:
    virtual ~Transport() = default;

    // False when a device log was asked for and its file cannot be written.
    virtual bool logFileOpen() const = 0;
    // Why it can reach no device, for a person; empty when it can. The engine then finds no driver.
    virtual QString failure() const { return QString(); }
    virtual void install() = 0;
    // The device is shared by every process on the machine, so that a run takes its lock.
    virtual bool sharesDevice() const { return false; }
    // The device outlasts the run, so that an update it did not confirm is remembered for the next.
    virtual bool keepsDevices() const { return false; }
    // Why text names none of its devices' places (DeviceIdentity::location()), for a person; empty
    // when it may name one. By default places are bus paths, as for every device reached over USB.
    virtual QString placeProblem(const QString &text) const
    {
        if (isBusPath(text))
            return QString();
        return QStringLiteral("'%1' is not a bus path; give one as devices lists it, such as 1-1.4").arg(text);
    }
    // Every attached device of the model it can say more of; none by default.
    virtual std::vector<DeviceDetails> deviceDetails() const { return {}; }
    // Once the run has ended with runExitCode: a transport with a verdict of its own on the run
    // gives it in *verdict, for a person, and its own exit code.
    virtual int finished(int runExitCode, QString *verdict)
    {
        Q_UNUSED(verdict);
        return runExitCode;
    }
};

// What a transport registers: its name, its options and how it is made from them.
struct TransportKind
{
    using Create = std::function<std::unique_ptr<Transport>(const QCommandLineParser &parser,
                                                            const QString &deviceLogPath, QString *error)>;

    QString name;
    QString what; // for a person, "a USB device"
    // The switch that chooses it where it is not the program's default; empty for none.
    QString selector;
    QList<QCommandLineOption> options; // its own, the selector's first
    Create create;                     // false with *error for an option it cannot use
    // For the help of a program where its switch chooses it: a paragraph on how it is used, and
    // the exit codes of its own ("7 what it means"), wrapped as the help is.
    QString help;
    QStringList exitCodes;
};
