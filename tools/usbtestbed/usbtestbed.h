#pragma once

#include "emulateddevice.h"
#include "sim/replygaps.h"

#include <umockdev.h>

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SimDriver;

struct TestbedOptions
{
    // What each device shows and where its protocol goes; see EmulatedIdentity.
    std::shared_ptr<const SysfsDescriptors> descriptors;
    ProtocolPlace protocol;
    bool strayTransfersStall = false;
    // Device nodes of mode 000.
    bool noAccess = false;
    // Another program holds every device's interfaces.
    bool held = false;
    // The command runs as another user, who must reach the testbed's files and sockets.
    bool openToOthers = false;
};

// The options for one of the generated layouts, by --interface's KIND: vendor, midi, both or
// two-pairs. Their transfers beside the messages' endpoints stall.
bool useGeneratedLayout(const QString &kindName, TestbedOptions *options, QString *error);

// A USB bus in a umockdev testbed, with an emulated device for each simulated device of the
// driver that is in the device list. sync() keeps the bus in step with the driver: a device
// that leaves is unplugged, one that returns is plugged in again with a new device number.
class UsbTestbed
{
public:
    UsbTestbed(SimDriver *simulator, const TestbedOptions &options);
    ~UsbTestbed();

    UsbTestbed(const UsbTestbed &) = delete;
    UsbTestbed &operator=(const UsbTestbed &) = delete;

    // Sets up the testbed (and with it UMOCKDEV_DIR) and plugs in the devices present.
    bool start(QString *error);
    // False when a device that came back could not be plugged in.
    bool sync(QString *error);
    // What a command on this bus needs in its environment besides UMOCKDEV_DIR: "NAME=value" entries.
    QStringList clientEnvironment() const;
    // The program to run for command, which may lie in a folder only we can enter (a clone in a
    // home folder of mode 700): for a command run as another user, a copy inside the testbed.
    // Empty with *error when the copy failed.
    QString reachableProgram(const QString &command, QString *error);

    const ReplyGaps &replyGaps() const { return m_gaps; }
    // Per device, over all its attachments: the bytes OUT transfers took beside the protocol.
    std::vector<std::uint64_t> misdirectedBytes() const;

private:
    struct Slot
    {
        int attachment = -1; // the simulated device's attachment this slot follows
        std::unique_ptr<EmulatedDevice> device;
        std::string node;    // "/dev/bus/usb/001/002"
    };

    bool plugIn(int index, QString *error);
    void unplug(int index);
    std::string sysfsRecord(int index, int deviceNumber) const;
    QString copyForOthers(const QString &file, QString *error);
    bool copySanitizerSuppressions(QString *error);

    SimDriver *const m_simulator;
    const TestbedOptions m_options;
    ReplyGaps m_gaps; // outlives the devices that feed it
    UMockdevTestbed *m_testbed = nullptr;
    std::string m_root;
    QString m_clientPreload;
    std::string m_lockDir; // the commands' KT48XVLQ_LOCK_DIR
    std::vector<Slot> m_slots;
    std::unique_ptr<DeviceTally[]> m_tallies; // by slot; outlives the devices
    // Unplugged devices stay until the end: a client may still hold their old node open.
    std::vector<std::unique_ptr<EmulatedDevice>> m_unplugged;
    int m_nextDeviceNumber = 2; // 1 is the root hub's
    int m_copies = 0;
    QStringList m_sanitizerOptions; // "NAME=value", for a command run as another user
};
