#pragma once

#include <QString>

// Keeps other updaters away from one device for a whole run. While the device re-enumerates into
// update mode nothing holds it open, so the claim is an advisory file lock per bus path, which
// stays the same across re-enumeration. The kernel drops the lock when the process ends however
// it ends, so a crashed updater never blocks the next one. The folder is /run/lock, shared by
// every user; KT48XVLQ_LOCK_DIR names another (an emulated bus is a namespace of its own).
//
// Any user may put anything at a lock's path in that folder, so the file is opened without
// waiting and without following links, and used only when it is a regular file.
class DeviceLock
{
public:
    enum class Result {
        Acquired,      // this run holds the device
        HeldByUpdater, // another updater holds it
        HeldByOther,   // another program holds its lock file: holderText() says which
        Unavailable,   // no usable lock file: the run goes on unguarded, problem() says why
    };

    // Who holds the lock of a device. An updater holds it exclusively, and its process is named
    // kt48xvlq-update... (the kernel cuts "kt48xvlq-updater" to that) or is this very process; a
    // shared lock, or an exclusive one of a process named otherwise, is another program's. An
    // exclusive lock whose process the kernel's lock list does not show is taken for an updater's.
    struct Holder
    {
        enum class Kind { Nobody, Updater, Other } kind = Kind::Nobody;
        QString text; // for a person: "flock (PID 1234)"; empty when the process is not known
    };

    DeviceLock() = default;
    ~DeviceLock();
    DeviceLock(const DeviceLock &) = delete;
    DeviceLock &operator=(const DeviceLock &) = delete;

    // Takes the lock of the device at busPath without waiting; a lock on another path is given
    // up first. Taking the path already held succeeds at once.
    Result acquire(const QString &busPath);
    void release();
    QString heldPath() const { return m_path; }
    // After HeldByUpdater or HeldByOther: its holder; after Unavailable: why the lock cannot be used.
    QString holderText() const { return m_holder; }
    QString problem() const { return m_problem; }

    // Who holds the lock of busPath; taking no lock and opening nothing, so that looking never
    // stands in an updater's way.
    static Holder holder(const QString &busPath);
    // Whether another updater holds the lock of busPath, or with an empty path of any device.
    static bool heldByUpdater(const QString &busPath = QString());

    static QString directory();
    static QString lockFilePath(const QString &busPath);

private:
    int m_fd = -1;
    QString m_path;
    QString m_holder;
    QString m_problem;
};
