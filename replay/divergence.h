#pragma once

#include "messages/bytevector.h"
#include "replay/replaysession.h"

#include <QString>

#include <cstddef>
#include <vector>

// Where a replay left its recording: the host's message that was not the next recorded one.
struct Divergence
{
    int hostMessage = 0;   // counted from 1 among the host's messages
    std::size_t step = 0;  // the recorded step it should have been; past the last when none was left
    ByteVector sent;

    // For a person: which message, what it is, both messages in hex and where they part.
    QString describe(const std::vector<ReplayStep> &steps) const;
};
