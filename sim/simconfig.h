#pragma once

#include "driverinterface/model.h"
#include "simstate.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

class ReplyGaps;

// Everything that shapes one simulated driver and its devices: identity, timing and faults.
// The option parsers take the texts of the headless updater's --sim-* switches.

// An attached device of another kind; its ports take writes and never answer.
struct SimOtherDevice
{
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    int portCount = 1;
};

enum class SimFaultKind {
    Drop,      // the reply is lost
    Status,    // the request is not carried out and answered with a non-zero status
    BadLength, // the reply carries one byte too many
    BadStatus, // as Status, and the reply carries one byte too many
    Duplicate, // the reply is sent twice
    Delay,     // the reply leaves faultDelayMs late
    Vanish,    // the device leaves the device list for good instead of answering
    WriteFail, // the driver refuses a Write with E_FAIL (n counts writes, command unused)
    LateCompletion, // a Write completes only after the device's next reply (n counts writes)
    NoReturn,  // the device does not come back from a restart (n counts restarts)
};

// Addressed by the command id and the n-th request of that command the device received (the
// n-th area status report for command 8); applies to count consecutive ones.
struct SimFault
{
    SimFaultKind kind = SimFaultKind::Drop;
    int command = 0;
    int n = 1;
    int count = 1;

    bool hits(int commandId, int ordinal) const
    {
        return commandId == command && hitsOrdinal(ordinal);
    }
    bool hitsOrdinal(int ordinal) const { return ordinal >= n && ordinal - n < count; }
    // The request is not carried out and answered with a non-zero status.
    bool refuses() const { return kind == SimFaultKind::Status || kind == SimFaultKind::BadStatus; }
    // Counted in writes to the driver rather than in requests of a command.
    bool countsWrites() const { return kind == SimFaultKind::WriteFail || kind == SimFaultKind::LateCompletion; }
};

// A protocol transfer the USB testbed's emulated device fails as a device on a real bus can. The
// simulator proper has no USB and refuses these.
enum class UsbFaultKind {
    Stall,     // STALL; the endpoint halts until the host clears it
    Error,     // a protocol error; nothing is carried and the transfer's bytes are lost
    ErrorData, // a protocol error after the first half of the bytes; the rest is lost
    Short,     // OUT only: completes having taken the first half; the rest is lost
    Overflow,  // IN only: babble after the first half of the bytes; the rest is lost
};

// Addressed, over all the device's attachments, by the n-th transfer on its protocol OUT endpoint,
// or by the IN transfer that carries the start of its n-th message; applies to count consecutive
// transfers from there.
struct UsbTransferFault
{
    UsbFaultKind kind = UsbFaultKind::Stall;
    bool in = false;
    int n = 1;
    int count = 1;

    // Used for OUT transfers; the testbed opens an IN fault's window at the transfer that carries its message.
    bool hits(bool inDirection, int ordinal) const { return inDirection == in && ordinal >= n && ordinal - n < count; }
};

// The settings one simulated driver starts with; defaults are those of a plain attached device.
struct SimConfig
{
    static constexpr std::uint16_t kVendorId = Model::kVendorId;
    static constexpr std::uint16_t kProductId = Model::kProductId;
    static constexpr int kTextWidth = 8;
    static constexpr int kModelNameWidth = 16;
    static constexpr int kMaxFlashMs = 60000;
    static constexpr int kMaxReadyMs = 60000;

    std::string modelName = Model::kName;
    std::vector<SimAreaVersion> areas = { { "BOOT", "V1.00" }, { "MAIN", "V1.03" }, { "DICE", "V1.10" } };

    // Devices of this model in the list, each a device of its own; other devices come first.
    int deviceCount = 1;
    // Simulated devices, counted from 0, that start out of the list, their cable not plugged in
    // yet (the USB testbed's --plug); SimDriver::setPlugged brings them.
    std::set<int> unpluggedAtStart;
    std::vector<SimOtherDevice> otherDevices;

    int restartDelayMs = 1500;
    // Each time the device appears (back from a restart, or plugged in) it ignores the requests
    // that reach it for this long, as firmware that enumerates before it listens (--sim-ready-ms).
    // One attached before the driver started has long been listening.
    int readyMs = 0;
    // The driver tells its users when a device leaves and comes back, as a USB driver with
    // hotplug does; without it (--sim-no-hotplug) they find the device by searching alone.
    bool hotplug = true;
    // Per started 4 KB of a sector; the image's sector times are far above these.
    int eraseMs = 50;
    int programMs = 30;
    int faultDelayMs = 6000;
    std::uint32_t maxSectorLength = 0x10000;

    std::vector<SimFault> faults;
    // For the USB testbed's emulated devices, not for the simulated driver.
    std::vector<UsbTransferFault> usbFaults;

    // With chunking, received bytes reach the observer cut and joined at seeded places.
    bool chunking = false;
    std::uint32_t chunkSeed = 0;
    // Each reply leaves up to this many milliseconds later than the device's own time, by an
    // amount drawn from chunkSeed; like the bytes on a wire, the device's replies keep their order.
    int replyJitterMs = 0;
    // Without chunking and above 0, each reply longer than this reaches the observer in two
    // pieces cut at this byte.
    std::size_t splitAt = 0;

    QString deviceLogPath;
    // When set, the driver measures into it the host's time from each reply going to the receive
    // observer until the next block request reaches Write. It must outlive the SimDriver.
    ReplyGaps *replyGaps = nullptr;

    // Where the first simulated device keeps its state between runs (--sim-state), and the state
    // read from there at start: none while the file does not exist yet, so the device starts as
    // the settings above describe.
    QString statePath;
    std::optional<SimState> state;
    // The device starts as after its power was cut and restored (--sim-power-cycle).
    bool powerCycle = false;

    // NAME=VERSION: sets the version the named area reports, adding the area when it is new.
    bool setAreaVersion(const QString &option, QString *error = nullptr);
    // KIND:CMD:N[:COUNT], CMD a command's number or name (commandList()), with KIND drop, status, badlength, badstatus, duplicate, delay or vanish;
    // also writefail:N[:COUNT], latecompletion:N[:COUNT] and noreturn:N; and the USB transfer
    // faults, KIND:DIR:N[:COUNT] (see parseUsbFault), into usbFaults.
    bool addFault(const QString &option, QString *error = nullptr);
    // Reads the state file at path, if there is one; false with *error when it cannot be used.
    bool setStatePath(const QString &path, QString *error = nullptr);
    // A decimal or 0x-prefixed 32-bit seed; turns chunking on.
    bool setChunkSeed(const QString &option, QString *error = nullptr);
    // ERASE:PROGRAM, milliseconds per started 4 KB of a sector, each from 0 to kMaxFlashMs.
    bool setFlashTimes(const QString &option, QString *error = nullptr);
    // Milliseconds, from 0 to kMaxReadyMs.
    bool setReadyMs(const QString &option, QString *error = nullptr);

    static bool parseFault(const QString &option, SimFault *fault, QString *error = nullptr);
    // KIND:DIR:N[:COUNT] with KIND stall, error or errordata and DIR out or in; also short:out and
    // overflow:in.
    static bool parseUsbFault(const QString &option, UsbTransferFault *fault, QString *error = nullptr);
    // Whether option names a USB transfer fault kind, well formed or not.
    static bool isUsbFault(const QString &option);
    // The commands a fault's CMD can be, "1 VersionNumber, 2 UpdateModeEntry, ...".
    static QString commandList();
    // Fault kinds for the reply of a command (not those counted in writes, nor NoReturn).
    static const char *faultKindName(SimFaultKind kind);
};
