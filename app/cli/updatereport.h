#pragma once

#include "engine/deviceareaversion.h"

#include <QList>
#include <QString>

// One area of the image beside the device's version of the area of the same name.
struct ImageAreaRow
{
    QString name;
    QString model;
    QString installed; // null when the device does not report the area
    QString version;
    bool toBeWritten = false; // selected: an update writes it
    bool older = false; // version is older than installed
};

// Where a run of the updater is told: as text for a person, or as JSON for a script.
class UpdateReport
{
public:
    virtual ~UpdateReport() = default;

    // The update data file the run uses; a path starting with ':' is the built-in image.
    void setImageFile(const QString &path) { m_imageFile = path; }

    // "Starting...", "Executing...": each stage once, in order.
    virtual void stage(const QString &text) = 0;
    virtual void progress(int blocks, int total) = 0;
    // The device's areas; afterUpdate once it has restarted with the new firmware.
    virtual void deviceVersions(const QList<DeviceAreaVersion> &areas, bool afterUpdate) = 0;
    virtual void imageVersions(const QList<ImageAreaRow> &areas) = 0;
    // Something a person must know although the run goes on.
    virtual void warning(const QString &text) = 0;
    // The run ends: with a failure's text, or with an empty text on success. The cause, when
    // there is one, says why in a line beneath the failure.
    virtual void finished(int exitCode, const QString &failure, const QString &cause = QString()) = 0;

protected:
    QString m_imageFile;
};
