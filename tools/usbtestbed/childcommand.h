#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

// A command under test, run as a child process. Termination signals the testbed receives are
// passed on to every child that runs, so that the testbed itself always lives to clean up.
class ChildCommand
{
public:
    // How many may run at once.
    static constexpr int kMaxRunning = 8;

    ChildCommand() = default;
    ~ChildCommand();

    ChildCommand(const ChildCommand &) = delete;
    ChildCommand &operator=(const ChildCommand &) = delete;

    // Runs command (searched in PATH) in the testbed's environment with the "NAME=value" entries of
    // environment set as well; as user and group 65534 without supplementary groups when
    // unprivileged is set. False with *error when it could not be started; exitCode() then says why.
    bool start(const QStringList &command, const QStringList &environment, bool unprivileged, QString *error);
    // True once the child has ended, or when it never started; does not wait.
    bool ended();
    // The child's exit status, or 128 plus the signal that ended it; 126 when the command could
    // not be run, 127 when it was not found.
    int exitCode() const { return m_exitCode; }

private:
    void forget();

    pid_t m_pid = -1;
    int m_slot = -1; // in the table the signal handler reads
    int m_exitCode = -1;
};
