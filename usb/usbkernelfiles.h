#pragma once

#include <QList>
#include <QString>

#include <map>
#include <set>
#include <utility>

// What the kernel's files tell any user about USB devices: which are attached, the drivers bound to its interfaces
// (sysfs) and the programs that have its sound card's MIDI port open (ALSA's files under /proc).
// Their text is outside input: every read is bounded, and text that is not in the kernel's form
// counts as nothing. The roots are parameters, so that a test can lay out a tree of its own.
namespace UsbKernelFiles {

inline constexpr char kSysRoot[] = "/sys";
inline constexpr char kProcRoot[] = "/proc";

// Bus number and device address of every device the kernel has enumerated; false when sysfs
// cannot be read.
using DeviceAddress = std::pair<int, int>;
bool deviceAddresses(const QString &sysRoot, std::set<DeviceAddress> *found);

// Interface number to the name of the kernel driver bound to it, for each interface of the active
// configuration of the device at busPath ("1-1.4") that has one. usbfs is left out: it is a
// program's claim, not a driver.
std::map<int, QString> boundDrivers(const QString &sysRoot, const QString &busPath);

struct MidiPortUser
{
    qint64 pid = 0;   // 0: the owner lives outside this process's PID namespace
    QString name;     // printable; empty when unknown
};

// The programs, this process (ownPid) excepted, that have a MIDI port open of the sound card
// whose usbbus is bus/address, each once, in the order the files show them.
QList<MidiPortUser> midiPortUsers(const QString &procRoot, int bus, int address, qint64 ownPid);

// "amidi (PID 169), a program (PID 170)", for a person.
QString describe(const QList<MidiPortUser> &users);

} // namespace UsbKernelFiles
