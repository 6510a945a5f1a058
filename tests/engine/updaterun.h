#pragma once

// Drives the engine as a front end does, against the simulated driver: shared by the whole-run
// tests of the engine.
#include "engine/commandmanager.h"

#include "image/ufareadata.h"
#include "image/ufsector.h"
#include "sim/simdriver.h"

#include <QObject>
#include <QTest>

inline const QString kEmbeddedImage = QStringLiteral(":/KT48xvLQ_main_V104.udf");

// The engine's delays run at this fraction of their real length; the simulated device keeps its
// own times short to match.
constexpr double kTimeScale = 0.1;

// Identify, update what differs, restart, read again; finished at the first failure or at the
// versions read after the restart.
class UpdateRun : public QObject
{
public:
    explicit UpdateRun(double timeScale)
    {
        engine.setTimeScale(timeScale);
        connect(&engine, &CommandManager::commandDone, this, &UpdateRun::onDone);
        connect(&engine, &CommandManager::progressValueChanged, this, [this](int value) { progress.append(value); });
        connect(&engine, &CommandManager::commandRequest, this, [this](int cmd) {
            requests.append(cmd);
            requestsAfterEnd += finished ? 1 : 0;
        });
    }

    void start(const QString &image = kEmbeddedImage)
    {
        QVERIFY(engine.loadImage(image));
        engine.startTask(eTask_Identify);
    }

    void onDone(bool error, int reqId, int *result)
    {
        QVERIFY(result);
        reports.append({error, reqId});
        if (finished)
            return;
        // As the dialog's retry: every report is answered with it, a success too, which ignores it.
        if (userRetries > 0) {
            *result = 1;
            if (error && reqId != eCmd_UpdateModeEntry && reqId != eCmd_Restart) {
                --userRetries;
                return;
            }
        }
        if (error && reqId != eCmd_UpdateModeEntry && reqId != eCmd_Restart) {
            failedCommand = reqId;
            finished = true;
        } else if (!error && reqId == eCmd_VersionNumber && engine.currentTask() == eTask_Identify) {
            if (identifyOnly) {
                finished = true;
                return;
            }
            engine.selectAreasToUpdate();
            if (engine.anyAreaSelected())
                engine.startTask(eTask_Update);
            else
                finished = true;
        } else if (!error && reqId == eCmd_ChecksumNotify) {
            engine.startTask(eTask_Restart);
        } else if (!error && reqId == eCmd_VersionNumber && engine.currentTask() == eTask_Restart) {
            finished = true;
        }
    }

    int count(bool error, int reqId) const { return int(reports.count(qMakePair(error, reqId))); }

    CommandManager engine;
    QList<QPair<bool, int>> reports;
    QList<int> progress;
    QList<int> requests; // every command requested, the port search included
    bool identifyOnly = false; // end after the versions, as the versions command does
    int userRetries = 0; // failures the user asks to try again
    bool finished = false;
    int failedCommand = 0;
    int requestsAfterEnd = 0;
};

// The first sector of the image whose data the device's flash does not hold, or -1.
inline int firstSectorNotInFlash(const SimDriver &driver, const UpdateFile &image)
{
    for (const UFAreaData *area : image.data.areas) {
        for (const UFSector *sector : area->sectors) {
            const ByteVector flash = driver.flashSector(sector->number);
            if (QByteArray(reinterpret_cast<const char *>(flash.data()), qsizetype(flash.size())) != sector->data)
                return sector->number;
        }
    }
    return -1;
}

inline SimConfig fastDevice(bool hotplug = true)
{
    SimConfig config;
    config.restartDelayMs = 100;
    config.eraseMs = 5;
    config.programMs = 3;
    config.faultDelayMs = 600;
    config.hotplug = hotplug;
    return config;
}

// Adds each of the faults to config; false with *error at the first one it refuses.
inline bool addFaults(SimConfig *config, const QStringList &faults, QString *error)
{
    for (const QString &fault : faults) {
        if (!config->addFault(fault, error))
            return false;
    }
    return true;
}
