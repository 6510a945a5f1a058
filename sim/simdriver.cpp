/*
 * Fronts a shared SimDriverCore, to which nearly every call is forwarded. Service objects are made
 * around that core, either by the factory that install() registers or directly by createService().
 * Device state is read by passing a small lambda to withDevice(), which hands it the chosen
 * device.
 */
#include "simdriver.h"

#include "simdrivercore.h"

#include "transportkit/bulkobjects.h"

SimDriver::SimDriver(const SimConfig &config)
    : m_core(std::make_shared<SimDriverCore>(config))
{
    // Started only once the core is fully built and held by m_core, so no worker meets a half-made
    // one.
    m_core->startWorkers();
}

SimDriver::~SimDriver()
{
    // Must come before shutdown(), so that the registry stops offering the service while the core
    // still runs. Left to m_registration's own destructor, it would happen only after this body,
    // too late.
    uninstall();
    m_core->shutdown();
}

void SimDriver::install()
{
    m_registration.install<BulkService>(m_core);
}

void SimDriver::uninstall()
{
    m_registration.uninstall();
}

HRESULT SimDriver::createService(const IID &iid, void **object)
{
    // Needs no install(), as the registry is not involved.
    return createBulkPortService<BulkService>(m_core, iid, object);
}

const SimConfig &SimDriver::config() const
{
    return m_core->config();
}

DeviceLog &SimDriver::log()
{
    return m_core->log();
}

bool SimDriver::logFileOpen() const
{
    // An empty path means no file was asked for, which counts as success.
    return m_core->config().deviceLogPath.isEmpty() || m_core->logFileOpen();
}

int SimDriver::deviceCount() const
{
    return m_core->simulatedDeviceCount();
}

bool SimDriver::isAttached(int device) const
{
    return m_core->isAttached(device);
}

bool SimDriver::isGone(int device) const
{
    return m_core->withDevice(device, [](const SimDevice &d) { return d.isGone(); });
}

SimDevice::Mode SimDriver::mode(int device) const
{
    return m_core->withDevice(device, [](const SimDevice &d) { return d.mode(); });
}

std::vector<SimAreaVersion> SimDriver::versions(int device) const
{
    return m_core->withDevice(device, [](const SimDevice &d) { return d.versions(); });
}

std::map<std::uint16_t, ByteVector> SimDriver::flash(int device) const
{
    // flash() returns a reference, but the lambda's deduced return type drops it, so the map is
    // copied while the device is at hand. Returning a reference here would expose live state to
    // the caller.
    return m_core->withDevice(device, [](const SimDevice &d) { return d.flash(); });
}

ByteVector SimDriver::flashSector(std::uint16_t number, int device) const
{
    return m_core->withDevice(device, [number](const SimDevice &d) { return d.flashSector(number); });
}

int SimDriver::requestCount(int commandId, int device) const
{
    return m_core->withDevice(device, [commandId](const SimDevice &d) { return d.requestCount(commandId); });
}

int SimDriver::refusedCount(int device) const
{
    return m_core->withDevice(device, [](const SimDevice &d) { return d.refusedCount(); });
}

std::size_t SimDriver::strayBytes(int device) const
{
    return m_core->withDevice(device, [](const SimDevice &d) { return d.strayBytes(); });
}

int SimDriver::misusedWriteCount() const
{
    return m_core->misusedWriteCount();
}

int SimDriver::writeCount() const
{
    return m_core->writeCount();
}

int SimDriver::notificationCount() const
{
    return m_core->notificationCount();
}

bool SimDriver::isIdle() const
{
    return m_core->isIdle();
}

int SimDriver::attachment(int device) const
{
    return m_core->currentGeneration(device);
}

HRESULT SimDriver::attachedPort(int device, IUsbBulkPort **port, int *attachment)
{
    // Only port is required; attachment may be null, its default, and is passed on unchecked.
    if (!port)
        return E_POINTER;
    return m_core->currentPort(device, port, attachment);
}

void SimDriver::setPlugged(int device, bool plugged)
{
    m_core->setPlugged(device, plugged);
}
