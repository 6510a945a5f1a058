#include "nodefifo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A pipe's room comes in page-sized slots; writing whole pages fills every one of them.
constexpr std::size_t kChunk = 4096;

} // namespace

NodeFifo::~NodeFifo()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool NodeFifo::create(const std::string &path, mode_t mode, QString *error)
{
    // Our own end is opened before the final mode is set: a node of mode 000 must still be ours.
    if (mkfifo(path.c_str(), 0600) != 0 || (m_fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0
        || chmod(path.c_str(), mode) != 0) {
        *error = QStringLiteral("cannot make the device node %1: %2")
                     .arg(QString::fromStdString(path), QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    fill();
    return true;
}

void NodeFifo::fill()
{
    if (m_full || m_fd < 0)
        return;
    static const char zeros[kChunk] = {};
    while (write(m_fd, zeros, kChunk) > 0) {
    }
    // Only a full pipe refuses a page; anything else would leave libusb spinning, so say so.
    if (errno != EAGAIN)
        fprintf(stderr, "kt48xvlq-usbtestbed: cannot fill a device node: %s\n", strerror(errno));
    m_full = true;
}

void NodeFifo::drain()
{
    if (!m_full || m_fd < 0)
        return;
    char sink[kChunk];
    while (read(m_fd, sink, sizeof sink) > 0) {
    }
    m_full = false;
}
