#pragma once

#include <QtGlobal>

class QString;
class UFData;

// The model every area of an image is made for. The built-in image's information area carries it
// with a suffix ("KT48xvLQ_MAIN"), so the name followed by '_' and anything counts as the model too.
inline constexpr char kModelName[] = "KT48xvLQ";

// The areas the device reports its versions by. The engine finds an image area's installed version
// by exactly this name, case included, so an area called anything else would be compared with
// nothing and taken as installed. The simulated device reports these three.
inline constexpr const char *kKnownAreaNames[] = {"BOOT", "MAIN", "DICE"};

// A block goes out whole in one data request, a bulk dump of at most 16,381 payload bytes. Less
// the command byte and the 3-byte block number, 16,377 are left; packing takes 8 bytes for every 7
// data bytes, so 2,047 groups carry 14,329. The simulated device refuses larger blocks too.
inline constexpr qint32 kMaxBlockSize = 14329;

// The engine reads erase and write times as signed 16-bit counts of 100 ms.
inline constexpr quint16 kMaxSectorTime = 0x7FFF;

// Why a parsed image whose tables lie inside its file and whose CRC matches still cannot be
// written to the device, as one line naming the area (1-based, with its name) and the sector (in
// hex) where that applies; empty when nothing contradicts.
QString inconsistency(const UFData &data);
