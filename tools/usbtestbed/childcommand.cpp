/*
 * Starts a child process, passes termination signals on to it and collects its exit status.
 * start() takes a slot in a process-wide table, forks, and waits on a pipe to learn whether exec
 * worked; the signal handler reads the pids from that table. After a successful start the caller
 * polls ended(), which reaps the child and frees the slot.
 */
#include "childcommand.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;
constexpr int kForwardedSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Zero marks a free slot.
volatile sig_atomic_t s_children[ChildCommand::kMaxRunning] = {};

void forwardSignal(int signal)
{
    for (const volatile sig_atomic_t &child : s_children) {
        // A pid of 0 would make kill() signal the testbed's own process group.
        if (child > 0)
            kill(pid_t(child), signal);
    }
}

} // namespace

ChildCommand::~ChildCommand()
{
    forget();
}

void ChildCommand::forget()
{
    // Only the bookkeeping goes: a child still running is neither signalled nor waited for.
    if (m_slot >= 0)
        s_children[m_slot] = 0;
    m_slot = -1;
    m_pid = -1;
}

bool ChildCommand::start(const QStringList &command, const QStringList &environment, bool unprivileged,
                         QString *error)
{
    for (int slot = 0; slot < kMaxRunning && m_slot < 0; ++slot) {
        if (s_children[slot] == 0)
            m_slot = slot;
    }
    if (m_slot < 0) {
        *error = QStringLiteral("cannot start %1: %2 commands run already").arg(command.value(0)).arg(kMaxRunning);
        m_exitCode = 126;
        return false;
    }
    std::vector<std::string> arguments;
    for (const QString &argument : command)
        arguments.push_back(argument.toLocal8Bit().toStdString());
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> settings;
    for (const QString &setting : environment)
        settings.push_back(setting.toLocal8Bit().toStdString());
    std::vector<char *> envp;
    for (char **inherited = environ; *inherited; ++inherited) {
        const std::string_view entry(*inherited);
        // The name is compared with its '=', so a setting PATH=x replaces PATH=y but not PATHS=y.
        const auto replaced = [&entry](const std::string &setting) {
            return entry.substr(0, entry.find('=') + 1) == setting.substr(0, setting.find('=') + 1);
        };
        if (std::none_of(settings.begin(), settings.end(), replaced))
            envp.push_back(*inherited);
    }
    for (std::string &setting : settings)
        envp.push_back(setting.data());
    envp.push_back(nullptr);

    // The child reports a failed exec through this pipe; a successful one closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *error = QStringLiteral("cannot start %1: %2").arg(command.value(0), QString::fromLocal8Bit(strerror(errno)));
        m_exitCode = 126;
        forget();
        return false;
    }
    m_pid = fork();
    if (m_pid == 0) {
        // Only async-signal-safe calls from here to exec.
        close(report[0]);
        int failure = 0;
        // The user id goes last, because without root's privileges the group calls would fail.
        if (unprivileged && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
            failure = errno;
        if (failure == 0) {
            // The PATH searched is the testbed's own, not one set in envp.
            execvpe(argv[0], argv.data(), envp.data());
            failure = errno;
        }
        if (write(report[1], &failure, sizeof failure) < 0) {
        }
        _exit(127);
    }
    // While the parent held a write end, the read below could never see end of file.
    close(report[1]);
    if (m_pid < 0) {
        close(report[0]);
        *error = QStringLiteral("cannot start %1: %2").arg(command.value(0), QString::fromLocal8Bit(strerror(errno)));
        m_exitCode = 126;
        forget();
        return false;
    }
    s_children[m_slot] = m_pid;
    struct sigaction action = {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // The handlers stay installed after the children end, so these signals no longer terminate the
    // testbed by default.
    for (int signal : kForwardedSignals)
        sigaction(signal, &action, nullptr);

    int failure = 0;
    ssize_t got;
    do {
        // Blocks until exec closes the pipe, giving 0 bytes, or the child sends its errno.
        got = read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == ssize_t(sizeof failure)) {
        // The child is exiting already, so this wait is short and leaves no zombie.
        waitpid(m_pid, nullptr, 0);
        forget();
        m_exitCode = failure == ENOENT ? 127 : 126;
        *error = QStringLiteral("cannot run %1: %2").arg(command.value(0), QString::fromLocal8Bit(strerror(failure)));
        return false;
    }
    return true;
}

bool ChildCommand::ended()
{
    if (m_pid <= 0)
        return true;
    int status = 0;
    const pid_t ended = waitpid(m_pid, &status, WNOHANG);
    if (ended == 0 || (ended < 0 && errno == EINTR))
        return false;
    // A child ended by SIGTERM (15) gives 143; one that exits with 3 gives 3.
    m_exitCode = ended < 0 ? 126 : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    // Once reaped, the pid may be reused by another process, so it must leave the table.
    forget();
    return true;
}
