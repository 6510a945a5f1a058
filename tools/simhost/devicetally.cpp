/*
 * Matches transfer faults against running counts: OUT faults by transfer number, IN faults by the
 * message a transfer would carry.
 */
#include "devicetally.h"

const UsbTransferFault *DeviceTally::nextOutFault(const std::vector<UsbTransferFault> &faults) const
{
    const int ordinal = m_protocolOut + 1;
    for (const UsbTransferFault &fault : faults) {
        if (fault.hits(false, ordinal))
            return &fault;
    }
    return nullptr;
}

const UsbTransferFault *DeviceTally::nextInFault(const std::vector<UsbTransferFault> &faults, int starts)
{
    std::lock_guard<std::mutex> lock(m_inMutex);
    const int transfer = ++m_inTransfers;
    const int first = m_protocolIn + 1;
    const UsbTransferFault *hit = nullptr;
    for (std::size_t i = 0; i < faults.size(); ++i) {
        const UsbTransferFault &fault = faults[i];
        if (!fault.in)
            continue;
        // A window opens once per fault and stays recorded. With 4 messages carried and 3 starting
        // now, first is 5, so a fault with n 6 opens here; count 2 covers this transfer and the
        // next.
        auto window = m_inWindows.find(i);
        if (window == m_inWindows.end() && fault.n >= first && fault.n < first + starts)
            window = m_inWindows.emplace(i, transfer).first;
        if (!hit && window != m_inWindows.end() && transfer - window->second < fault.count)
            hit = &fault;
    }
    // A stalled transfer carried nothing: its messages go with a later one.
    if (!hit || hit->kind != UsbFaultKind::Stall)
        m_protocolIn += starts;
    return hit;
}
