#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

// The command under test, run as a child process. Termination signals the testbed receives are
// passed on to it, so that the testbed itself always lives to clean up.
class ChildCommand
{
public:
    ChildCommand() = default;
    ~ChildCommand();

    ChildCommand(const ChildCommand &) = delete;
    ChildCommand &operator=(const ChildCommand &) = delete;

    // Runs command (searched in PATH); as user and group 65534 without supplementary groups when
    // unprivileged is set. False with *error when it could not be started; exitCode() then says why.
    bool start(const QStringList &command, bool unprivileged, QString *error);
    // Waits up to timeoutMs; true once the child has ended.
    bool wait(int timeoutMs);
    // The child's exit status, or 128 plus the signal that ended it; 126 when the command could
    // not be run, 127 when it was not found.
    int exitCode() const { return m_exitCode; }

private:
    pid_t m_pid = -1;
    int m_exitCode = -1;
};
