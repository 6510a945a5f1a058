#pragma once

#include "messages/bytevector.h"

#include <QString>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One flash area as the device names it, with the version it reports.
struct SimAreaVersion
{
    std::string name;
    std::string version;

    bool operator==(const SimAreaVersion &other) const
    {
        return name == other.name && version == other.version;
    }

    // Area names are ASCII and the device folds their case as ASCII, whatever the locale: under
    // a Turkish one, "I" is not the capital of "i".
    static bool sameName(const std::string &a, const std::string &b);
};

// What a simulated device keeps across a power cut: its flash, the versions its areas report,
// what the current stay in update mode has done to each area so far, and its mode.
struct SimState
{
    // An area touched in update mode: complete once its checksum was confirmed; the version it
    // reports after the next restart or power cycle, empty while incomplete.
    struct AreaOutcome
    {
        bool complete = false;
        std::string version;

        bool operator==(const AreaOutcome &other) const
        {
            return complete == other.complete && version == other.version;
        }
    };

    bool updateMode = false;
    std::vector<SimAreaVersion> areas;
    std::map<int, AreaOutcome> outcomes; // by index into areas
    std::map<std::uint16_t, ByteVector> flash;

    bool operator==(const SimState &other) const
    {
        return updateMode == other.updateMode && areas == other.areas && outcomes == other.outcomes
            && flash == other.flash;
    }
};

// The state file of --sim-state: a JSON document that is read whole and checked before any of
// it is used, and written to a temporary file that then replaces the old one, so a program
// killed at any moment leaves either the old state or the new one.
namespace SimStateFile {

// Sector data beyond this is not a sector of this device.
constexpr std::size_t kMaxSectorLength = 0x10000;

// false with *error when the file cannot be read or is not a whole state of this simulator;
// *exists is false (and the state untouched) when there is no file.
bool load(const QString &path, SimState *state, bool *exists, QString *error);
bool save(const QString &path, const SimState &state, QString *error);

} // namespace SimStateFile
