#pragma once

#include <QString>

#include <string>

#include <sys/types.h>

// The FIFO that stands in for a usbfs node. libusb polls the node for POLLOUT, which usbfs
// raises when a URB is ready to reap; a FIFO is writable whenever it has room. Kept full, it
// keeps libusb waiting; drained, it wakes libusb to reap.
class NodeFifo
{
public:
    NodeFifo() = default;
    ~NodeFifo();

    NodeFifo(const NodeFifo &) = delete;
    NodeFifo &operator=(const NodeFifo &) = delete;

    // Makes the FIFO at path with the given mode and opens our end; starts full.
    bool create(const std::string &path, mode_t mode, QString *error);
    void fill();
    void drain();

private:
    int m_fd = -1;
    bool m_full = false;
};
