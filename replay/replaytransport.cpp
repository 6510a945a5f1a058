/*
 * Offers the replay on the command line and turns its outcome into an exit code. kind() describes
 * the options and carries a create callback, which checks them and loads the whole log before a
 * transport exists, so a bad log ends in *error and a null pointer. Once the run is over,
 * finished() stops the driver and judges how far the recording was followed.
 */
#include "replaytransport.h"

#include <cstdio>

namespace {

// Used both to declare the options and to look them up in the parser, so the two cannot drift
// apart.
const QString kReplay = QStringLiteral("replay");
const QString kTiming = QStringLiteral("replay-timing");

} // namespace

ReplayTransport::ReplayTransport(ReplaySession session, ReplayTiming timing)
    : m_driver(std::move(session), timing)
{
}

TransportKind ReplayTransport::kind()
{
    TransportKind kind;
    kind.name = QStringLiteral("replay");
    kind.what = QStringLiteral("a recorded session");
    kind.selector = kReplay;
    kind.options = {
        {kReplay, QStringLiteral("Play the session recorded in LOG with --device-log back instead of reaching a device."),
         QStringLiteral("LOG")},
        {kTiming, QStringLiteral("With --replay: the device answers at-once (the default) or after its recorded gaps."),
         QStringLiteral("at-once|recorded")},
    };
    kind.help = QStringLiteral(
            "Replay: --replay LOG runs against the session a --device-log recorded, on USB or\n"
            "simulated. Each message this run sends must be the next one the recording sent; the\n"
            "device's recorded answers follow, and it leaves and comes back where it did. At the first\n"
            "message that differs the device is gone, and the run says which message it was, with\n"
            "both messages' bytes and the offset of the first difference.");
    kind.exitCodes = {QStringLiteral("%1 the run parted from the recording given with --replay").arg(kExitDiverged)};
    kind.create = [](const QCommandLineParser &parser, const QString &deviceLogPath, QString *error) -> std::unique_ptr<Transport> {
        // The recording is the log: a second one would only say it again.
        if (!deviceLogPath.isEmpty()) {
            *error = QStringLiteral("--device-log is not for --replay");
            return nullptr;
        }
        const QString timing = parser.value(kTiming);
        if (parser.isSet(kTiming) && timing != QLatin1String("at-once") && timing != QLatin1String("recorded")) {
            *error = QStringLiteral("--replay-timing '%1' is not at-once or recorded").arg(timing);
            return nullptr;
        }
        ReplaySession session;
        // load() has already put the path and the reason in *error.
        if (!session.load(parser.value(kReplay), error))
            return nullptr;
        // Only "recorded" selects the recorded gaps; an option left out plays at once.
        return std::make_unique<ReplayTransport>(
                std::move(session), timing == QLatin1String("recorded") ? ReplayTiming::Recorded : ReplayTiming::AtOnce);
    };
    return kind;
}

int ReplayTransport::finished(int runExitCode, QString *verdict)
{
    // A reply the run has seen may not have been counted as played yet.
    m_driver.stop();
    // Asked before isComplete(), since a run that differs midway also leaves steps unplayed and
    // would get the vaguer verdict below. A message beyond the recording's end leaves no step
    // unplayed, so isComplete() alone would miss it.
    if (m_driver.hasDiverged()) {
        *verdict = m_driver.divergence();
        return kExitDiverged;
    }
    // A run that stops early counts as parted even if it succeeded by its own account: its exit
    // code 0 becomes 7.
    if (!m_driver.isComplete()) {
        *verdict = QStringLiteral("The run ended before the recording did: what the device did after that was not replayed.");
        return kExitDiverged;
    }
    return runExitCode;
}
