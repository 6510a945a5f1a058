#pragma once

#include "messages/bytevector.h"
#include "replay/replaysession.h"

#include <QString>

#include <cstdint>
#include <optional>

// Where a replay left its recording: the host's message that was not the next recorded one.
struct Divergence
{
    int hostMessage = 0;                  // counted from 1 among the host's messages
    std::optional<ReplayStep> recorded;   // the step it should have been; none when none was left
    ByteVector sent;
    std::optional<std::uint16_t> sector;  // named by the last area setting before it

    // For a person: which message, what it is, both messages in hex and where they part.
    QString describe() const;
};
