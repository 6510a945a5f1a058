#pragma once

#include <QString>

// Keeps other updaters away from one device for a whole run. While the device re-enumerates into
// update mode nothing holds it open, so the claim is an advisory file lock per bus path, which
// stays the same across re-enumeration. The kernel drops the lock when the process ends however
// it ends, so a crashed updater never blocks the next one. The folder is /run/lock, shared by
// every user; KT48XVLQ_LOCK_DIR names another (an emulated bus is a namespace of its own).
class DeviceLock
{
public:
    enum class Result {
        Acquired,      // this run holds the device
        HeldElsewhere, // another updater holds it
        Unavailable,   // no usable lock file: the run goes on unguarded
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

    // Whether another process holds the lock of busPath, or with an empty path of any device.
    static bool heldElsewhere(const QString &busPath = QString());

    static QString directory();
    static QString lockFilePath(const QString &busPath);

private:
    int m_fd = -1;
    QString m_path;
};
