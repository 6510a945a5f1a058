/*
 * Runs an update or a versions check without a display, by turning the signals of UpdateFlow into
 * calls on a report and one exit code. start queues the run; onStage tells the stages and, once
 * the device is identified, starts the update itself; onEnded gives each outcome its exit code and
 * its text. stop ends the run for a signal and supplies its own text. Both ways out go through
 * finish, which stores the failure and the cause before it emits finished, so a slot can read
 * them.
 */
#include "headlessupdater.h"

#include "exitcodes.h"
#include "updatereport.h"

#include "app/updatertexts.h"

#include "driverinterface/model.h"
#include "engine/commandmanager.h"
#include "connection/attacheddevices.h"

#include <QTimer>

#include <cstring>

namespace {

QString message(UpdaterTexts::Message index)
{
    return QString::fromLatin1(UpdaterTexts::kMessages[index]);
}

const char kVersionsUnread[] =
        "Error: The device's versions could not be read.\nPlease check the connection and try again.";

} // namespace

// The flow is a child of this object and is deleted with it. The report is held by reference and
// must outlive the updater.
HeadlessUpdater::HeadlessUpdater(Mode mode, UpdateReport &report, QObject *parent)
    : QObject(parent)
    , m_mode(mode)
    , m_report(report)
    , m_flow(new UpdateFlow(mode == Mode::Versions ? UpdateFlow::Mode::Versions : UpdateFlow::Mode::Update, this))
{
    connect(m_flow, &UpdateFlow::stageEntered, this, &HeadlessUpdater::onStage);
    connect(m_flow, &UpdateFlow::progressChanged, this, &HeadlessUpdater::onProgress);
    connect(m_flow, &UpdateFlow::ended, this, &HeadlessUpdater::onEnded);
    // A lock that cannot be had is passed on as a warning only; nothing here ends the run for it.
    connect(m_flow, &UpdateFlow::lockUnavailable, this,
            [this](const QString &problem) { m_report.warning(UpdaterTexts::lockWarning(problem)); });
}

HeadlessUpdater::~HeadlessUpdater() = default;

void HeadlessUpdater::setTimeScale(double scale)
{
    m_flow->setTimeScale(scale);
}

void HeadlessUpdater::setDevicePath(const QString &path)
{
    // The path is kept here as well because notFoundHint names it when no device is found.
    m_devicePath = path;
    m_flow->setDevicePath(path);
}

void HeadlessUpdater::setDeviceLock(DeviceLock *lock)
{
    m_flow->setDeviceLock(lock);
}

void HeadlessUpdater::setUpdateRecord(UpdateRecord *record)
{
    m_flow->setUpdateRecord(record);
}

void HeadlessUpdater::setWriteAllAreas(bool all)
{
    m_flow->setWriteAllAreas(all);
}

void HeadlessUpdater::setAllowOlder(bool allow)
{
    m_flow->setAllowOlder(allow);
}

void HeadlessUpdater::start(const QString &imagePath)
{
    m_imagePath = imagePath;
    // The flow starts from the event loop, not from within this call. Were it to end at once,
    // finished would be emitted before the caller's loop runs, where QCoreApplication::quit() has
    // no effect and the program would go on waiting.
    QTimer::singleShot(0, this, [this] { m_flow->start(m_imagePath); });
}

void HeadlessUpdater::stop(int signalNumber)
{
    // When the flow refuses to stop, the run carries on and no finished signal comes from here.
    if (!m_flow->stop())
        return;
    // sigabbrev_np gives the name without its prefix, so SIGINT arrives as "INT". The exit code is
    // 128 plus the number, as shells report it: 130 for SIGINT, which is 2.
    const QString name = QStringLiteral("SIG") + QLatin1String(sigabbrev_np(signalNumber));
    if (m_flow->enteredUpdateMode())
        finish(128 + signalNumber, QStringLiteral("Stopped by %1 after the firmware was written, before the device "
                                                  "confirmed it. Run the update again to finish it.")
                                           .arg(name));
    else
        finish(128 + signalNumber, QStringLiteral("Stopped by %1: nothing was written to the device.").arg(name));
}

void HeadlessUpdater::onStage(UpdateFlow::Stage stage)
{
    switch (stage) {
    case UpdateFlow::Stage::Identified:
        // The versions go out before the update starts, so the report has them ahead of the
        // writing stages. Runs that end as UpToDate, OlderRefused or VersionsRead have them
        // reported in onEnded.
        reportVersions();
        m_flow->startUpdate();
        break;
    case UpdateFlow::Stage::Starting:
        // The parameter hides the method of the same name, hence this-> throughout this switch.
        this->stage(message(UpdaterTexts::MsgStarting));
        break;
    case UpdateFlow::Stage::Writing:
        this->stage(message(UpdaterTexts::MsgExecuting));
        // Shows zero progress as soon as writing begins. m_lastProgress is -1 until a step has
        // been told, so a later Writing stage does not throw the display back to 0.
        if (m_lastProgress < 0)
            onProgress(0, m_flow->progressTotal());
        break;
    case UpdateFlow::Stage::Written:
        this->stage(message(UpdaterTexts::MsgUpdateCompleted));
        break;
    case UpdateFlow::Stage::Restarting:
        this->stage(message(UpdaterTexts::MsgRebooting));
        break;
    default:
        break;
    }
}

void HeadlessUpdater::onProgress(int value, int total)
{
    // Drops repeats and steps without a usable total. After onStage has told 0 of 120, a
    // progressChanged with 0 is not told again. Only the value is compared, so a new total with
    // the same value is dropped too.
    if (total <= 0 || value == m_lastProgress)
        return;
    m_lastProgress = value;
    m_report.progress(value, total);
}

void HeadlessUpdater::onEnded(UpdateFlow::Outcome outcome)
{
    switch (outcome) {
    case UpdateFlow::Outcome::Completed:
        stage(message(UpdaterTexts::MsgCompleted));
        // These are told with afterUpdate set, which lets a report keep them apart from the
        // versions read at the start.
        m_report.deviceVersions(m_flow->deviceVersions(), true);
        finish(kExitOk);
        return;
    case UpdateFlow::Outcome::UpToDate:
        reportVersions();
        stage(message(UpdaterTexts::MsgLatestInstalled));
        finish(kExitOk);
        return;
    case UpdateFlow::Outcome::OlderRefused:
        reportVersions();
        finish(kExitOlder, QStringLiteral("Error: The image is older than the device's firmware: nothing was written.\n"
                                          "Run again with --allow-older to write it anyway."));
        return;
    case UpdateFlow::Outcome::VersionsRead:
        reportVersions();
        finish(kExitOk);
        return;
    case UpdateFlow::Outcome::NoDriver:
        finish(kExitNoDriver, message(UpdaterTexts::MsgInstallDriver));
        return;
    case UpdateFlow::Outcome::CannotOpen:
        finish(kExitCannotOpen, QStringLiteral("Error: ")
                                        + UpdaterTexts::portFailureCause(m_flow->openFailure(), m_flow->lockHolderText(),
                                                                         m_flow->lockHolderFile()));
        return;
    case UpdateFlow::Outcome::NoDevice:
        finish(kExitNoDevice, message(UpdaterTexts::MsgNotDetected) + QLatin1Char('\n') + notFoundHint());
        return;
    case UpdateFlow::Outcome::CorruptImage: {
        QString failure = message(UpdaterTexts::MsgDataCorrupted) + QLatin1Char('\n') + m_flow->imageProblem();
        // A path that starts with ':' is a Qt resource inside the program, not a file the person
        // could look at, so only a real file is named.
        if (!m_imagePath.startsWith(QLatin1Char(':')))
            failure += QStringLiteral("\n%1 is not a valid update data file: the device was left alone.").arg(m_imagePath);
        finish(kExitCorruptImage, failure);
        return;
    }
    case UpdateFlow::Outcome::VersionsUnread:
        // Only an update can fail; a versions run that loses the device says what it could not do.
        finish(kExitUpdateFailed, m_mode == Mode::Versions ? QString::fromLatin1(kVersionsUnread) : message(UpdaterTexts::MsgUpdateFailed));
        return;
    case UpdateFlow::Outcome::Failed:
        finish(kExitUpdateFailed, message(UpdaterTexts::MsgUpdateFailed));
        return;
    default:
        // A stop is told by stop() itself.
        return;
    }
}

QString HeadlessUpdater::notFoundHint() const
{
    if (m_devicePath.isEmpty())
        return QStringLiteral("kt48xvlq-update devices lists the attached devices; --simulate tries an update "
                              "without hardware.");
    QList<AttachedDevice> devices;
    // The devices are listed afresh at this moment. If the listing yields nothing, for whatever
    // cause, the hint says "none".
    listAttachedDevices(Model::kVendorId, Model::kProductId, false, &devices);
    QStringList paths;
    for (const AttachedDevice &device : devices)
        paths << device.place;
    // Both values are filled in by one arg call, so a percent sign in the path is not taken for a
    // placeholder. With 1-1.4 chosen while 1-2 and 3-1 are attached, the hint ends "at 1-1.4;
    // attached: 1-2, 3-1."
    return QStringLiteral("No KT48xvLQ is plugged in at %1; attached: %2.")
            .arg(m_devicePath, paths.isEmpty() ? QStringLiteral("none") : paths.join(QLatin1String(", ")));
}

// The device's areas, then each image area against the device's version of the area of the same
// name, and whether it is written.
void HeadlessUpdater::reportVersions()
{
    const QList<DeviceAreaVersion> device = m_flow->deviceVersions();
    m_report.deviceVersions(device, false);
    QList<ImageAreaRow> rows;
    for (const UpdateFlow::ImageArea &area : m_flow->imageAreas()) {
        // The installed version starts as a null string and stays null when the device has no area
        // of this name, which JsonReport writes as null.
        ImageAreaRow row{area.name, area.model, QString(), area.version, area.selected, area.older};
        for (const DeviceAreaVersion &entry : device) {
            if (entry.name == area.name) {
                row.installed = entry.version;
                break;
            }
        }
        rows.append(row);
    }
    m_report.imageVersions(rows);
}

void HeadlessUpdater::stage(const QString &text)
{
    // Each area's transfer announces "Executing..." again; once is enough.
    if (text == m_stage)
        return;
    // Only the latest text is held, so one that comes back after a different stage is told again.
    m_stage = text;
    m_report.stage(text);
}

void HeadlessUpdater::finish(int exitCode, const QString &failure)
{
    m_failure = failure;
    // The engine is asked for a cause only when the update failed; every other exit code leaves it
    // empty, even when there is a failure text.
    m_cause = exitCode == kExitUpdateFailed ? m_flow->failureCause() : QString();
    emit finished(exitCode);
}
