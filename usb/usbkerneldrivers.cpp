/*
 * Takes kernel drivers off interfaces before they are claimed and puts them back before the handle
 * closes. The snapshot of sysfs taken by the constructor, m_opened, joins the two ends: detachFor
 * looks drivers up in it and adds interfaces it lacked, and restore checks its interfaces and
 * passes the names of lost drivers to reattach. Success is judged by reading the bindings again,
 * and reattach notes the outcome for each interface.
 */
#include "usbkerneldrivers.h"

#include "usbcontext.h"

#include <libusb.h>

#include <set>
#include <vector>

namespace {

QString nameOf(const QString &driver)
{
    return driver.isEmpty() ? QStringLiteral("the kernel driver") : driver;
}

} // namespace

UsbKernelDrivers::UsbKernelDrivers(UsbContext *usb, libusb_device_handle *handle, const QString &busPath,
                                   const QString &sysRoot)
    : m_usb(usb)
    , m_handle(handle)
    , m_busPath(busPath)
    , m_sysRoot(sysRoot)
    , m_opened(UsbKernelFiles::boundDrivers(sysRoot, busPath))
{
}

void UsbKernelDrivers::detachFor(int interface)
{
    const auto bound = m_opened.find(interface);
    const QString driver = bound != m_opened.end() ? bound->second : QString();
    if (!driver.isEmpty()) {
        // The name comes from the opening but the bindings are read afresh, so an interface the
        // driver has let go since is passed over.
        for (const auto &[other, name] : UsbKernelFiles::boundDrivers(m_sysRoot, m_busPath)) {
            if (other != interface && name == driver)
                detach(other, driver);
        }
    }
    // Also where sysfs told nothing: libusb asks the kernel itself.
    detach(interface, driver);
}

void UsbKernelDrivers::detach(int interface, const QString &driver)
{
    if (libusb_detach_kernel_driver(m_handle, interface) != LIBUSB_SUCCESS)
        return;
    // An entry from the opening stays as it is; emplace adds only an interface the snapshot
    // lacked, with an empty name when sysfs gave none.
    m_opened.emplace(interface, driver);
    note(QStringLiteral("%1 detached from interface %2 until the device is closed").arg(nameOf(driver), QString::number(interface)));
}

void UsbKernelDrivers::restore()
{
    // A set, so that a driver that lost three interfaces is attached again once, not three times;
    // interfaces without a known name share the empty one.
    std::set<QString> lost;
    for (const auto &[interface, driver] : m_opened) {
        const int active = libusb_kernel_driver_active(m_handle, interface);
        // A device that left gets its drivers anew when it comes back.
        if (active == LIBUSB_ERROR_NO_DEVICE)
            return;
        if (active == 0)
            lost.insert(driver);
    }
    for (const QString &driver : lost)
        reattach(driver);
}

void UsbKernelDrivers::reattach(const QString &driver)
{
    std::vector<int> interfaces;
    for (const auto &[interface, name] : m_opened) {
        if (name == driver)
            interfaces.push_back(interface);
    }
    // Those it still holds are let go too, so that the first takes them all back together.
    if (!driver.isEmpty()) {
        const std::map<int, QString> now = UsbKernelFiles::boundDrivers(m_sysRoot, m_busPath);
        for (int interface : interfaces) {
            const auto bound = now.find(interface);
            if (bound != now.end() && bound->second == driver)
                libusb_detach_kernel_driver(m_handle, interface);
        }
    }
    std::map<int, int> failures;
    for (int interface : interfaces) {
        // Asked anew in each round, since attaching to interface 0 may already have bound 1 and 2;
        // the map's order puts the lowest number first.
        if (libusb_kernel_driver_active(m_handle, interface) != 0)
            continue;
        const int result = libusb_attach_kernel_driver(m_handle, interface);
        if (result != LIBUSB_SUCCESS)
            failures[interface] = result;
    }
    // Read after the last attach, because an interface whose own attach failed may have been taken
    // along by a later one.
    const std::map<int, QString> now = UsbKernelFiles::boundDrivers(m_sysRoot, m_busPath);
    for (int interface : interfaces) {
        const auto bound = now.find(interface);
        const QString holder = bound != now.end() ? bound->second : QString();
        // An active driver is proof enough only where no name is known; otherwise another driver
        // may hold the interface.
        const bool back = driver.isEmpty() ? libusb_kernel_driver_active(m_handle, interface) == 1 : holder == driver;
        if (back) {
            note(QStringLiteral("%1 bound again to interface %2").arg(nameOf(driver), QString::number(interface)));
            continue;
        }
        const auto failure = failures.find(interface);
        const QString why = failure != failures.end() ? QString::fromLatin1(libusb_error_name(failure->second))
                : holder.isEmpty()                    ? QStringLiteral("it has no driver")
                                                      : holder + QStringLiteral(" took it");
        note(QStringLiteral("%1 could not be bound again to interface %2 (%3); unplugging the device and plugging "
                            "it in again brings it back")
                     .arg(nameOf(driver), QString::number(interface), why));
    }
}

void UsbKernelDrivers::note(const QString &text) const
{
    m_usb->note(text.toStdString());
}
