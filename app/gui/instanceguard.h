#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// One running copy per program file and user. The instance mutex becomes an advisory file lock
// in the user's runtime folder, which the kernel drops when the process ends however it ends, so
// a crashed copy never blocks the next start. A second copy asks the first over a local socket
// to come to the front instead of looking for its window.
class InstanceGuard : public QObject
{
    Q_OBJECT
public:
    enum class Result {
        Acquired,       // this is the first copy
        AlreadyRunning, // another copy holds the lock
        Unguarded,      // no usable lock: run as the first copy without a guard
    };

    // Usable before the application object exists.
    explicit InstanceGuard(const QString &mutexName, QObject *parent = nullptr);
    ~InstanceGuard() override;

    InstanceGuard(const InstanceGuard &) = delete;
    InstanceGuard &operator=(const InstanceGuard &) = delete;

    // Takes the lock without waiting. The lock stays until this object is destroyed.
    Result acquire();
    bool isHeld() const { return m_lockFd >= 0; }

    // In the first copy, once the application object exists: takes activation requests.
    bool listen();
    // Ends taking requests; before the application object goes.
    void stopListening();
    // In a second copy: asks the first to come to the front and waits for its answer at most
    // timeoutMs. False when nobody listens or nobody answered in time.
    bool requestActivation(int timeoutMs = 2000) const;

    QString lockFilePath() const { return m_lockPath; }
    QString serverPath() const { return m_serverPath; }

    // The full path of the running program's file; empty when the system does not tell it.
    static QString executablePath();
    // The program path lower-cased with every backslash removed, so that paths differing only
    // in letter case name one program.
    static QString mutexName(const QString &programPath);
    // The per-user folder for the lock and the socket: $XDG_RUNTIME_DIR when it is a private
    // folder of this user, else a private folder under the temporary folder; empty when neither.
    static QString runtimeDirectory();

signals:
    void activationRequested();

private:
    void takeRequest(QLocalSocket *socket);

    QString m_lockPath;
    QString m_serverPath;
    int m_lockFd = -1;
    QLocalServer *m_server = nullptr;
};
