#include "headlessupdater.h"

#include "exitcodes.h"

#include "app/updatertexts.h"

#include "engine/commandmanager.h"
#include "image/ufareadata.h"

#include <QTextStream>
#include <QTimer>

namespace {

QString message(UpdaterTexts::Message index)
{
    return QString::fromLatin1(UpdaterTexts::kMessages[index]);
}

const char kVersionsUnread[] =
        "Error: The device's versions could not be read.\nPlease check the connection and try again.";

} // namespace

HeadlessUpdater::HeadlessUpdater(Mode mode, QTextStream &out, QTextStream &err, QObject *parent)
    : QObject(parent)
    , m_mode(mode)
    , m_out(out)
    , m_err(err)
    , m_engine(new CommandManager(this))
{
    connect(m_engine, &CommandManager::commandRequest, this, &HeadlessUpdater::onCommandRequest);
    connect(m_engine, &CommandManager::progressValueChanged, this, &HeadlessUpdater::onProgress);
    connect(m_engine, &CommandManager::commandDone, this, &HeadlessUpdater::onCommandDone);
}

HeadlessUpdater::~HeadlessUpdater() = default;

void HeadlessUpdater::setTimeScale(double scale)
{
    m_engine->setTimeScale(scale);
}

void HeadlessUpdater::start(const QString &imagePath)
{
    QTimer::singleShot(0, this, [this, imagePath] {
        if (!m_engine->loadImage(imagePath)) {
            fail(message(UpdaterTexts::MsgDataCorrupted), kExitCorruptImage);
            return;
        }
        m_engine->startTask(eTask_Identify);
    });
}

void HeadlessUpdater::onCommandRequest(int cmd)
{
    if (cmd == eCmd_UpdateModeEntry) {
        m_writing = true;
        stage(message(UpdaterTexts::MsgStarting));
    } else if (cmd == eCmd_MetaDataTransmit) {
        stage(message(UpdaterTexts::MsgExecuting));
        if (m_lastPercent < 0)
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
    if (total <= 0)
        return;
    const int percent = qBound(0, value * 100 / total, 100);
    if (percent == m_lastPercent)
        return;
    m_lastPercent = percent;
    if (m_interactive) {
        const int filled = percent * 40 / 100;
        m_out << "\r[" << QString(filled, QLatin1Char('#')) << QString(40 - filled, QLatin1Char('.')) << "] "
              << qSetFieldWidth(3) << percent << qSetFieldWidth(0) << "% " << value << "/" << total << Qt::flush;
        m_barOpen = value != total;
        if (!m_barOpen)
            m_out << Qt::endl;
    } else if (percent % 10 == 0) {
        m_out << "Progress: " << percent << "% (" << value << "/" << total << " blocks)" << Qt::endl;
    }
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
            fail(m_mode == Mode::Versions ? QString::fromLatin1(kVersionsUnread) : message(UpdaterTexts::MsgUpdateFailed),
                 kExitUpdateFailed);
        } else {
            onVersions();
        }
        return;
    case eCmd_PortSearch:
        if (!error)
            return;
        if (task == eTask_Identify) {
            const bool driver = m_engine->isDriverPresent();
            const char *cause = UpdaterTexts::portFailureCause(m_engine->portOpenFailure());
            if (!driver)
                fail(message(UpdaterTexts::MsgInstallDriver), kExitNoDriver);
            else if (cause)
                fail(message(UpdaterTexts::MsgNotDetected) + QLatin1Char('\n') + QLatin1String(cause),
                     kExitCannotOpen);
            else
                fail(message(UpdaterTexts::MsgNotDetected), kExitNoDevice);
        } else {
            fail(message(UpdaterTexts::MsgUpdateFailed), kExitUpdateFailed);
        }
        return;
    case eCmd_ChecksumNotify:
        if (error) {
            fail(message(UpdaterTexts::MsgUpdateFailed), kExitUpdateFailed);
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
            fail(message(UpdaterTexts::MsgUpdateFailed), kExitUpdateFailed);
        return;
    }
}

void HeadlessUpdater::onVersions()
{
    const int task = m_engine->currentTask();
    if (task == eTask_Restart) {
        stage(message(UpdaterTexts::MsgCompleted));
        printAreas(false);
        m_engine->unloadImage();
        finish(kExitOk);
        return;
    }
    if (task != eTask_Identify)
        return; // the device answered in update mode: the transfer follows

    m_engine->selectAreasToUpdate();
    printAreas(true);
    if (m_mode == Mode::Versions) {
        finish(kExitOk);
    } else if (!m_engine->anyAreaSelected()) {
        m_out << message(UpdaterTexts::MsgLatestInstalled) << Qt::endl;
        finish(kExitOk);
    } else {
        m_engine->startTask(eTask_Update);
    }
}

// The device's areas as it reports them; with the image, each image area against the device's
// version of the area of the same name, and whether it is written.
void HeadlessUpdater::printAreas(bool withImage)
{
    const QList<DeviceAreaVersion> device = m_engine->deviceAreaVersions();
    m_out << "Device areas:" << Qt::endl;
    for (const DeviceAreaVersion &entry : device)
        m_out << "  " << entry.name << ": " << entry.version << Qt::endl;
    if (!withImage)
        return;

    m_out << "Image areas:" << Qt::endl;
    for (const UFAreaData *area : m_engine->updateFile().data.areas) {
        QString installed = QStringLiteral("not reported");
        for (const DeviceAreaVersion &entry : device) {
            if (entry.name == area->areaName) {
                installed = entry.version;
                break;
            }
        }
        m_out << "  " << area->areaName << " (" << area->modelName << "): " << installed;
        if (area->selected)
            m_out << " -> " << area->version << Qt::endl;
        else
            m_out << ", image " << area->version << ", not written" << Qt::endl;
    }
}

void HeadlessUpdater::stage(const QString &text)
{
    // Each area's transfer announces "Executing..." again; one line is enough.
    if (text == m_stage)
        return;
    m_stage = text;
    m_out << text << Qt::endl;
}

void HeadlessUpdater::fail(const QString &text, int exitCode)
{
    // A bar drawn in place has no line end yet; the message must not be glued to it.
    if (m_barOpen)
        m_out << Qt::endl;
    m_barOpen = false;
    m_err << text << Qt::endl;
    finish(exitCode);
}

void HeadlessUpdater::finish(int exitCode)
{
    if (m_done)
        return;
    m_done = true;
    m_writing = false;
    emit finished(exitCode);
}
