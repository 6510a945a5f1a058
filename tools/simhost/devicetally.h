#pragma once

#include "sim/simconfig.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

// What a device has done over all its attachments; outlives each attachment.
class DeviceTally
{
public:
    // The bytes OUT transfers beside the protocol's endpoint took.
    std::atomic<std::uint64_t> misdirectedBytes{0};

    // The fault for the next protocol OUT transfer, or null; countOut() counts the transfer.
    const UsbTransferFault *nextOutFault(const std::vector<UsbTransferFault> &faults) const;
    void countOut() { ++m_protocolOut; }
    // The fault for an IN transfer that would carry the starts of this many messages, or null;
    // counts the transfer, and the messages unless it stalls.
    const UsbTransferFault *nextInFault(const std::vector<UsbTransferFault> &faults, int starts);

private:
    // What the protocol's endpoints carried, by which the transfer faults are addressed: OUT
    // transfers, and the messages IN transfers carried. How messages fall into IN transfers depends
    // on when the host reaps them, so an IN fault's window opens at the transfer that carries the
    // start of its N-th message and spans COUNT transfers from there.
    std::atomic<int> m_protocolOut{0};
    std::mutex m_inMutex; // for the IN counts, which attachments on two threads may reach
    int m_protocolIn = 0; // messages
    int m_inTransfers = 0;
    std::map<std::size_t, int> m_inWindows; // by fault index: the transfer its window opened at
};
