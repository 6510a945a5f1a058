#pragma once

#include <QString>

class ReplyGaps;
class SimDriver;

// What the testbed saw, for tests and people: each device's mode, versions and flash as the run
// left them, and the host's time per block on this bus. One line each:
//   device N mode normal|update
//   device N version NAME VERSION
//   device N sector NNNN HEX
//   block-gaps COUNT MEDIAN-US MAX-US
bool writeReport(const QString &path, const SimDriver &simulator, const ReplyGaps &gaps, QString *error);
