/*
 * Carries signals from the handler to the event loop over a socket pair: onSignal() writes one
 * byte, and the notifier wakes readSignals(), which emits received(). The whole process shares the
 * one pair, so only one watcher may exist at a time.
 */
#include "signalwatcher.h"

#include <QSocketNotifier>

#include <csignal>

#include <sys/socket.h>
#include <unistd.h>

namespace {

int s_sockets[2] = {-1, -1};
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onSignal(int signalNumber)
{
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    // Only async-signal-safe calls here; a full socket drops the signal, which is then repeated.
    [[maybe_unused]] const ssize_t written = ::write(s_sockets[0], &number, 1);
}

} // namespace

SignalWatcher::SignalWatcher(QObject *parent)
    : QObject(parent)
{
    // Non-blocking at both ends: the handler cannot hang on a full socket, and the read loop stops
    // once it is empty.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, s_sockets) != 0)
        return;
    m_notifier = new QSocketNotifier(s_sockets[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWatcher::readSignals);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : kSignals)
        sigaction(signalNumber, &action, nullptr);
}

SignalWatcher::~SignalWatcher()
{
    // Default handling comes back first, so that no handler writes to a closed socket.
    for (int signalNumber : kSignals)
        std::signal(signalNumber, SIG_DFL);
    for (int &socket : s_sockets) {
        if (socket >= 0)
            ::close(socket);
        socket = -1;
    }
}

void SignalWatcher::readSignals()
{
    unsigned char number = 0;
    while (::read(s_sockets[1], &number, 1) == 1)
        emit received(number);
}
