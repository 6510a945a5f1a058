#pragma once

#include "messages/bytevector.h"
#include "messages/commandid.h"

#include <QString>

#include <cstdint>
#include <optional>

// What a message from the host is, as far as the messages layer can tell: the command whose
// request it is, and the sector or block that request names.
struct HostRequest
{
    int command = eCmd_None; // eCmd_None for bytes the updater builds no request of
    std::optional<std::uint16_t> sector; // the area setting and the sector commands
    std::optional<std::uint16_t> block;  // the update data, counted from 1

    static HostRequest read(const ByteVector &message);

    // "UpdateDataTransmit, block 2 of sector 0x51" for a person; sectorInProgress names the
    // sector of a block, which the block's own message does not carry.
    QString describe(std::optional<std::uint16_t> sectorInProgress) const;
};
