/*
 * Turns the --plug and --unplug options into one list of cable events ordered by time, and works
 * out which devices begin without a cable. Each value is parsed and range-checked first; the whole
 * list is then sorted, and the last pass relies on that order. On failure error says why, but
 * events and config may already hold part of the result.
 */
#include "cableplan.h"

#include "sim/simconfig.h"

#include <QCommandLineParser>
#include <QStringList>

#include <algorithm>
#include <set>

namespace {

// "N:MS" for the option name, N from 1 to deviceCount.
bool parseCableEvent(const QString &name, const QString &value, int deviceCount, CableEvent *event, QString *error)
{
    const QStringList parts = value.split(QLatin1Char(':'));
    bool deviceOk = false;
    bool timeOk = false;
    const int device = parts.value(0).toInt(&deviceOk);
    event->atMs = parts.value(1).toLongLong(&timeOk);
    // A missing or unreadable number reads as 0 and makes this -1, which the check below refuses.
    event->device = device - 1;
    event->plugged = name == QLatin1String("plug");
    // toInt() accepts a leading plus sign, so "+1:500" needs a test of its own.
    if (parts.size() == 2 && deviceOk && timeOk && device >= 1 && device <= deviceCount && event->atMs >= 0
        && !value.contains(QLatin1Char('+')))
        return true;
    *error = QStringLiteral("--%1 takes N:MS, N a device from 1 to %2 and MS from 0, not \"%3\"")
                     .arg(name)
                     .arg(deviceCount)
                     .arg(value);
    return false;
}

} // namespace

bool planCables(const QCommandLineParser &parser, SimConfig *config, std::vector<CableEvent> *events, QString *error)
{
    for (const char *name : {"plug", "unplug"}) {
        for (const QString &value : parser.values(QLatin1String(name))) {
            CableEvent event;
            if (!parseCableEvent(QLatin1String(name), value, config->deviceCount, &event, error))
                return false;
            events->push_back(event);
        }
    }
    std::stable_sort(events->begin(), events->end(),
                     [](const CableEvent &a, const CableEvent &b) { return a.atMs < b.atMs; });
    std::set<int> named;
    for (std::size_t i = 0; i < events->size(); ++i) {
        const CableEvent &event = (*events)[i];
        // Events of one time are adjacent after the sort. Repeating --plug 1:500 passes; adding
        // --unplug 1:500 fails.
        for (std::size_t j = i + 1; j < events->size() && (*events)[j].atMs == event.atMs; ++j) {
            if ((*events)[j].device == event.device && (*events)[j].plugged != event.plugged) {
                *error = QStringLiteral("--plug and --unplug both name device %1 at %2 ms")
                                 .arg(event.device + 1)
                                 .arg(event.atMs);
                return false;
            }
        }
        // insert() succeeds only at a device's earliest event, so a later plug does not count.
        if (named.insert(event.device).second && event.plugged)
            config->unpluggedAtStart.insert(event.device);
    }
    return true;
}
