#pragma once

#include <QString>

#include <cstdint>
#include <vector>

class ReplyGaps;
class SimDriver;

// What the testbed saw, for tests and people: each device's mode, versions and flash as the run
// left them, and the host's time per block on this bus. One line each:
//   device N mode normal|update
//   device N misdirected-bytes COUNT   (OUT bytes sent beside the protocol's endpoint)
//   device N version NAME VERSION
//   device N sector NNNN HEX
//   block-gaps COUNT MEDIAN-US MAX-US
// misdirected holds a count per device.
bool writeReport(const QString &path, const SimDriver &simulator, const ReplyGaps &gaps,
                 const std::vector<std::uint64_t> &misdirected, QString *error);
