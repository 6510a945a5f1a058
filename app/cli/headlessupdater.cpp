#include "headlessupdater.h"

#include "exitcodes.h"
#include "updatereport.h"

#include "app/updatertexts.h"

#include "engine/commandmanager.h"
#include "image/ufareadata.h"
#include "port/attacheddevices.h"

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

HeadlessUpdater::HeadlessUpdater(Mode mode, UpdateReport &report, QObject *parent)
    : QObject(parent)
    , m_mode(mode)
    , m_report(report)
    , m_engine(new CommandManager(this))
{
    connect(m_engine, &CommandManager::commandRequest, this, &HeadlessUpdater::onCommandRequest);
    connect(m_engine, &CommandManager::progressValueChanged, this, &HeadlessUpdater::onProgress);
    connect(m_engine, &CommandManager::commandDone, this, &HeadlessUpdater::onCommandDone);
    connect(m_engine, &CommandManager::lockUnavailable, this,
            [this](const QString &problem) { m_report.warning(UpdaterTexts::lockWarning(problem)); });
}

HeadlessUpdater::~HeadlessUpdater() = default;

void HeadlessUpdater::setTimeScale(double scale)
{
    m_engine->setTimeScale(scale);
}

void HeadlessUpdater::setDevicePath(const QString &path)
{
    m_devicePath = path;
    m_engine->setDevicePath(path);
}

void HeadlessUpdater::setDeviceLock(DeviceLock *lock)
{
    m_engine->setDeviceLock(lock);
}

void HeadlessUpdater::setUpdateRecord(UpdateRecord *record)
{
    m_engine->setUpdateRecord(record);
}

void HeadlessUpdater::setWriteAllAreas(bool all)
{
    m_engine->setWriteAllAreas(all);
}

void HeadlessUpdater::start(const QString &imagePath)
{
    QTimer::singleShot(0, this, [this, imagePath] {
        if (!m_engine->loadImage(imagePath)) {
            QString failure = message(UpdaterTexts::MsgDataCorrupted) + QLatin1Char('\n') + m_engine->updateFile().reason;
            if (!imagePath.startsWith(QLatin1Char(':')))
                failure += QStringLiteral("\n%1 is not a valid update data file: the device was left alone.").arg(imagePath);
            finish(kExitCorruptImage, failure);
            return;
        }
        m_engine->startTask(eTask_Identify);
    });
}

void HeadlessUpdater::stop(int signalNumber)
{
    if (m_writing)
        return;
    const QString name = QStringLiteral("SIG") + QLatin1String(sigabbrev_np(signalNumber));
    if (m_wrote)
        finish(128 + signalNumber, QStringLiteral("Stopped by %1 after the firmware was written, before the device "
                                                  "confirmed it. Run the update again to finish it.")
                                           .arg(name));
    else
        finish(128 + signalNumber, QStringLiteral("Stopped by %1: nothing was written to the device.").arg(name));
}

void HeadlessUpdater::onCommandRequest(int cmd)
{
    if (cmd == eCmd_UpdateModeEntry) {
        m_writing = true;
        m_wrote = true;
        stage(message(UpdaterTexts::MsgStarting));
    } else if (cmd == eCmd_MetaDataTransmit) {
        stage(message(UpdaterTexts::MsgExecuting));
        if (m_lastProgress < 0)
            onProgress(0);
    } else if (cmd == eCmd_Restart) {
        // Requested here, it goes out right after: the flash is whole from then on.
        m_writing = false;
        stage(message(UpdaterTexts::MsgRebooting));
    }
}

void HeadlessUpdater::onProgress(int value)
{
    const int total = m_engine->totalBlockCount();
    if (total <= 0 || value == m_lastProgress)
        return;
    m_lastProgress = value;
    m_report.progress(value, total);
}

void HeadlessUpdater::onCommandDone(bool error, int reqId, int *result)
{
    if (result)
        *result = 0; // retries are the user's decision, not the updater's
    if (m_done)
        return;

    const int task = m_engine->currentTask();
    switch (reqId) {
    case eCmd_VersionNumber:
        if (error) {
            // Only an update can fail; a versions run that loses the device says what it could not do.
            finish(kExitUpdateFailed, m_mode == Mode::Versions ? QString::fromLatin1(kVersionsUnread) : message(UpdaterTexts::MsgUpdateFailed));
        } else {
            onVersions();
        }
        return;
    case eCmd_PortSearch:
        if (!error)
            return;
        if (task == eTask_Identify) {
            const bool driver = m_engine->isDriverPresent();
            const QString cause = UpdaterTexts::portFailureCause(m_engine->portOpenFailure(), m_engine->lockHolderText(),
                                                                 m_engine->lockHolderFile());
            if (!driver)
                finish(kExitNoDriver, message(UpdaterTexts::MsgInstallDriver));
            else if (!cause.isEmpty()) // the device is there: "not detected" would contradict the cause
                finish(kExitCannotOpen, QStringLiteral("Error: ") + cause);
            else
                finish(kExitNoDevice, message(UpdaterTexts::MsgNotDetected) + QLatin1Char('\n') + notFoundHint());
        } else {
            finish(kExitUpdateFailed, message(UpdaterTexts::MsgUpdateFailed));
        }
        return;
    case eCmd_ChecksumNotify:
        if (error) {
            finish(kExitUpdateFailed, message(UpdaterTexts::MsgUpdateFailed));
            return;
        }
        stage(message(UpdaterTexts::MsgUpdateCompleted));
        m_engine->startTask(eTask_Restart);
        return;
    case eCmd_UpdateModeEntry:
    case eCmd_Restart:
        return;
    default:
        if (error && reqId >= eCmd_VersionNumber && reqId <= eCmd_SectorUpdate)
            finish(kExitUpdateFailed, message(UpdaterTexts::MsgUpdateFailed));
        return;
    }
}

QString HeadlessUpdater::notFoundHint() const
{
    if (m_devicePath.isEmpty())
        return QStringLiteral("kt48xvlq-update devices lists the attached devices; --simulate tries an update "
                              "without hardware.");
    QList<AttachedDevice> devices;
    listAttachedDevices(CommandManager::kVendorId, CommandManager::kProductId, false, &devices);
    QStringList paths;
    for (const AttachedDevice &device : devices)
        paths << device.busPath;
    return QStringLiteral("No KT48xvLQ is plugged in at %1; attached: %2.")
            .arg(m_devicePath, paths.isEmpty() ? QStringLiteral("none") : paths.join(QLatin1String(", ")));
}

void HeadlessUpdater::onVersions()
{
    const int task = m_engine->currentTask();
    if (task == eTask_Restart) {
        stage(message(UpdaterTexts::MsgCompleted));
        m_report.deviceVersions(m_engine->deviceAreaVersions(), true);
        m_engine->unloadImage();
        finish(kExitOk);
        return;
    }
    if (task != eTask_Identify)
        return; // the device answered in update mode: the transfer follows

    m_engine->selectAreasToUpdate();
    m_report.deviceVersions(m_engine->deviceAreaVersions(), false);
    reportImageAreas();
    if (m_mode == Mode::Versions) {
        finish(kExitOk);
    } else if (!m_engine->anyAreaSelected()) {
        stage(message(UpdaterTexts::MsgLatestInstalled));
        finish(kExitOk);
    } else {
        m_engine->startTask(eTask_Update);
    }
}

// Each image area against the device's version of the area of the same name, and whether it is
// written.
void HeadlessUpdater::reportImageAreas()
{
    const QList<DeviceAreaVersion> device = m_engine->deviceAreaVersions();
    QList<ImageAreaRow> rows;
    for (const UFAreaData *area : m_engine->updateFile().data.areas) {
        ImageAreaRow row{area->areaName, area->modelName, QString(), area->version, area->selected};
        for (const DeviceAreaVersion &entry : device) {
            if (entry.name == area->areaName) {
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
    m_stage = text;
    m_report.stage(text);
}

void HeadlessUpdater::finish(int exitCode, const QString &failure)
{
    if (m_done)
        return;
    m_done = true;
    m_writing = false;
    m_failure = failure;
    m_cause = exitCode == kExitUpdateFailed ? m_engine->failureCause() : QString();
    emit finished(exitCode);
}
