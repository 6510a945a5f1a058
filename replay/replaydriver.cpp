#include "replaydriver.h"

#include "driver/serviceregistration.h"
#include "replay/replaycore.h"
#include "driverkit/bulkobjects.h"

ReplayDriver::ReplayDriver(ReplaySession session, ReplayTiming timing)
    : m_core(std::make_shared<ReplayCore>(std::move(session), timing))
{
    m_core->startWorkers();
}

ReplayDriver::~ReplayDriver()
{
    uninstall();
    m_core->shutdown();
}

void ReplayDriver::install()
{
    registerBulkPortService<BulkService>(m_core);
    m_installed = true;
}

void ReplayDriver::uninstall()
{
    if (m_installed)
        CoRevokeClassFactory(CLSID_UsbBulkPortService);
    m_installed = false;
}

void ReplayDriver::stop()
{
    m_core->shutdown();
}

bool ReplayDriver::hasDiverged() const
{
    return m_core->hasDiverged();
}

QString ReplayDriver::divergence() const
{
    return m_core->divergence();
}

bool ReplayDriver::isComplete() const
{
    return m_core->isComplete();
}
