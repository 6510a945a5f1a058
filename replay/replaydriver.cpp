/*
 * Puts a ReplayCore behind the public driver: the constructor creates it and starts its workers,
 * while the service is registered separately by install().
 */
#include "replaydriver.h"

#include "transportkit/serviceregistration.h"
#include "replay/replaycore.h"
#include "transportkit/bulkobjects.h"

ReplayDriver::ReplayDriver(ReplaySession session, ReplayTiming timing)
    : m_core(std::make_shared<ReplayCore>(std::move(session), timing))
{
    m_core->startWorkers();
}

ReplayDriver::~ReplayDriver()
{
    // Unregistered first, so that the registration does not outlast a working core.
    uninstall();
    m_core->shutdown();
}

void ReplayDriver::install()
{
    m_registration.install<BulkService>(m_core);
}

void ReplayDriver::uninstall()
{
    m_registration.uninstall();
}

void ReplayDriver::stop()
{
    // The destructor calls shutdown() again, so it must bear being repeated.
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
