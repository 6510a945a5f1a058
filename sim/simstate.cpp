#include "simstate.h"

#include "simconfig.h"
#include "wholefile.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace {

const QString kFormat = QStringLiteral("kt48xvlq-sim-state");
constexpr int kFormatVersion = 1;
// Far above any flash this device has; a larger file is not one of ours.
constexpr qint64 kMaxFileBytes = 64 * 1024 * 1024;
constexpr int kMaxAreas = 64;

// Serves both writing and checking, so the two directions cannot drift apart on these words.
QString normalOrUpdate(bool updateMode)
{
    return updateMode ? QStringLiteral("update") : QStringLiteral("normal");
}

// Reads one document into a state, refusing anything it does not know; the state is only
// filled when the whole document checks out.
class StateReader
{
public:
    bool read(const QJsonObject &root, SimState *state)
    {
        // Checked before the field names, so that some other JSON file is reported as lacking the
        // format and not for its first unknown field.
        if (root.value(QLatin1String("format")).toString() != kFormat)
            return fail(QStringLiteral("no \"format\": \"%1\"").arg(kFormat));
        // Only extra fields are refused here. A missing one reads as an undefined value and fails
        // its own check further on.
        if (!onlyKeys(root, {"format", "version", "mode", "areas", "outcomes", "flash"}))
            return false;
        int version = 0;
        // The wide range lets a version such as 2 through to the next check, whose message says
        // which version is read; 0 or 1.5 is refused here as malformed.
        if (!integer(root.value(QLatin1String("version")), 1, 1000, &version, "version"))
            return false;
        if (version != kFormatVersion)
            return fail(QStringLiteral("format version %1; this program reads %2").arg(version).arg(kFormatVersion));

        SimState s;
        const QString mode = root.value(QLatin1String("mode")).toString();
        if (mode != normalOrUpdate(false) && mode != normalOrUpdate(true))
            return fail(QStringLiteral("\"mode\" is neither \"normal\" nor \"update\""));
        s.updateMode = mode == normalOrUpdate(true);
        // Areas must come first: the outcomes refer to them by index and are checked against their
        // number.
        if (!readAreas(root.value(QLatin1String("areas")), &s) || !readOutcomes(root.value(QLatin1String("outcomes")), &s)
            || !readFlash(root.value(QLatin1String("flash")), &s))
            return false;
        *state = std::move(s);
        return true;
    }

    QString error;

private:
    // Returns false so that a check can record its reason and leave in one statement.
    bool fail(const QString &why)
    {
        error = why;
        return false;
    }

    bool onlyKeys(const QJsonObject &object, std::initializer_list<const char *> keys)
    {
        for (const QString &key : object.keys()) {
            if (std::none_of(keys.begin(), keys.end(), [&](const char *k) { return key == QLatin1String(k); }))
                return fail(QStringLiteral("unknown field \"%1\"").arg(key));
        }
        return true;
    }

    bool integer(const QJsonValue &value, int low, int high, int *out, const char *what)
    {
        // Anything but a number turns into NaN, which differs from its own floor and is refused
        // like 2.5. The range is tested before the conversion below, because converting a double
        // that does not fit an int is undefined.
        const double d = value.toDouble(std::nan(""));
        if (!value.isDouble() || d != std::floor(d) || d < low || d > high)
            return fail(QStringLiteral("\"%1\" is not a whole number from %2 to %3").arg(QLatin1String(what)).arg(low).arg(high));
        *out = int(d);
        return true;
    }

    bool text(const QJsonValue &value, int minLength, std::string *out, const char *what)
    {
        const QString t = value.toString();
        // toString() gives an empty string for a value of another type, and an empty version is
        // allowed, so the type needs a check of its own. Only ASCII passes, which makes the length
        // in characters also the length in bytes.
        bool printable = value.isString() && t.size() >= minLength && t.size() <= SimConfig::kTextWidth;
        for (QChar c : t)
            printable = printable && c.unicode() >= 0x20 && c.unicode() <= 0x7E;
        if (!printable)
            return fail(QStringLiteral("\"%1\" is not a device text of up to %2 printable characters")
                            .arg(QLatin1String(what)).arg(SimConfig::kTextWidth));
        *out = t.toStdString();
        return true;
    }

    bool readAreas(const QJsonValue &value, SimState *s)
    {
        const QJsonArray areas = value.toArray();
        if (!value.isArray() || areas.isEmpty() || areas.size() > kMaxAreas)
            return fail(QStringLiteral("\"areas\" is not a list of 1 to %1 areas").arg(kMaxAreas));
        QSet<QString> names;
        for (const QJsonValue &v : areas) {
            if (!v.isObject())
                return fail(QStringLiteral("an area is not an object"));
            const QJsonObject o = v.toObject();
            SimAreaVersion area;
            if (!onlyKeys(o, {"name", "version"}) || !text(o.value(QLatin1String("name")), 1, &area.name, "name")
                || !text(o.value(QLatin1String("version")), 0, &area.version, "version"))
                return false;
            // Names that differ only in case count as the same area, so "Main" and "MAIN" together
            // are refused. As text() lets only ASCII through, this agrees with
            // SimAreaVersion::sameName().
            const QString key = QString::fromStdString(area.name).toLower();
            if (names.contains(key))
                return fail(QStringLiteral("area %1 appears twice").arg(QString::fromStdString(area.name)));
            names.insert(key);
            s->areas.push_back(area);
        }
        return true;
    }

    bool readOutcomes(const QJsonValue &value, SimState *s)
    {
        if (!value.isArray())
            return fail(QStringLiteral("\"outcomes\" is not a list"));
        for (const QJsonValue &v : value.toArray()) {
            if (!v.isObject())
                return fail(QStringLiteral("an outcome is not an object"));
            const QJsonObject o = v.toObject();
            int area = 0;
            SimState::AreaOutcome outcome;
            // The area is an index into the list read before: with three areas, 0 to 2 are
            // accepted. readAreas() refuses an empty list, so the upper limit is at least 0.
            if (!onlyKeys(o, {"area", "complete", "version"})
                || !integer(o.value(QLatin1String("area")), 0, int(s->areas.size()) - 1, &area, "area")
                || !text(o.value(QLatin1String("version")), 0, &outcome.version, "version"))
                return false;
            // toBool() would quietly read a missing or mistyped value as false.
            if (!o.value(QLatin1String("complete")).isBool())
                return fail(QStringLiteral("\"complete\" is not true or false"));
            outcome.complete = o.value(QLatin1String("complete")).toBool();
            // emplace() leaves an existing entry alone and reports it, which is how a second
            // outcome for an area is noticed.
            if (!s->outcomes.emplace(area, outcome).second)
                return fail(QStringLiteral("two outcomes for area %1").arg(area));
        }
        return true;
    }

    bool readFlash(const QJsonValue &value, SimState *s)
    {
        if (!value.isArray())
            return fail(QStringLiteral("\"flash\" is not a list"));
        for (const QJsonValue &v : value.toArray()) {
            if (!v.isObject())
                return fail(QStringLiteral("a sector is not an object"));
            const QJsonObject o = v.toObject();
            int sector = 0;
            // The upper limit is the largest 16-bit value, so the cast to std::uint16_t below
            // loses nothing: 65535 is accepted, 65536 refused.
            if (!onlyKeys(o, {"sector", "data"}) || !integer(o.value(QLatin1String("sector")), 0, 0xFFFF, &sector, "sector"))
                return false;
            // Without the abort option, Qt skips characters that are not base64, and a damaged
            // sector would load with wrong bytes.
            const auto decoded = QByteArray::fromBase64Encoding(o.value(QLatin1String("data")).toString().toLatin1(),
                                                                QByteArray::AbortOnBase64DecodingErrors);
            if (!o.value(QLatin1String("data")).isString() || !decoded || decoded.decoded.isEmpty()
                || std::size_t(decoded.decoded.size()) > SimStateFile::kMaxSectorLength)
                return fail(QStringLiteral("sector %1: \"data\" is not base64 of 1 to %2 bytes").arg(sector).arg(SimStateFile::kMaxSectorLength));
            const QByteArray &bytes = decoded.decoded;
            if (!s->flash.emplace(std::uint16_t(sector), ByteVector(bytes.begin(), bytes.end())).second)
                return fail(QStringLiteral("sector %1 appears twice").arg(sector));
        }
        return true;
    }
};

// Checks nothing itself: a state beyond the limits of StateReader, such as one with no areas, is
// written but refused when read back.
QJsonDocument toDocument(const SimState &state)
{
    QJsonArray areas;
    for (const SimAreaVersion &a : state.areas)
        areas.append(QJsonObject{{"name", QString::fromStdString(a.name)}, {"version", QString::fromStdString(a.version)}});
    QJsonArray outcomes;
    for (const auto &[area, outcome] : state.outcomes)
        outcomes.append(QJsonObject{{"area", area}, {"complete", outcome.complete},
                                    {"version", QString::fromStdString(outcome.version)}});
    QJsonArray flash;
    for (const auto &[sector, data] : state.flash) {
        const QByteArray bytes(reinterpret_cast<const char *>(data.data()), qsizetype(data.size()));
        flash.append(QJsonObject{{"sector", int(sector)}, {"data", QString::fromLatin1(bytes.toBase64())}});
    }
    return QJsonDocument(QJsonObject{{"format", kFormat}, {"version", kFormatVersion},
                                     {"mode", normalOrUpdate(state.updateMode)}, {"areas", areas},
                                     {"outcomes", outcomes}, {"flash", flash}});
}

} // namespace

namespace SimStateFile {

// A missing file is no error: the result is true with *exists false, and state stays as it was, so
// callers must look at *exists before they use it. On failure state is untouched too.
bool load(const QString &path, SimState *state, bool *exists, QString *error)
{
    QFile file(path);
    *exists = file.exists();
    if (!*exists)
        return true;
    // A FIFO or a device would block or never end, and could not be replaced when saved.
    if (!QFileInfo(path).isFile()) {
        *error = QStringLiteral("cannot read the simulated device's state %1: not a regular file").arg(path);
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the simulated device's state %1: %2").arg(path, file.errorString());
        return false;
    }
    // Asks for one byte more than allowed: getting 67108865 bytes proves the file too large
    // without reading the rest of it.
    const QByteArray bytes = file.read(kMaxFileBytes + 1);
    // A read that fails midway can still return some bytes, so the file's error is checked as well
    // as the size.
    if (bytes.size() > kMaxFileBytes || file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read the simulated device's state %1: %2")
                     .arg(path, bytes.size() > kMaxFileBytes ? QStringLiteral("larger than any state") : file.errorString());
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    StateReader reader;
    if (parseError.error != QJsonParseError::NoError)
        reader.error = parseError.errorString();
    else if (!document.isObject())
        reader.error = QStringLiteral("not a JSON object");
    // A parse error recorded above stops the condition before read() is called, and both kinds of
    // failure share one message.
    if (!reader.error.isEmpty() || !reader.read(document.object(), state)) {
        *error = QStringLiteral("%1 is not a simulated device's state: %2").arg(path, reader.error);
        return false;
    }
    return true;
}

bool save(const QString &path, const SimState &state, QString *error)
{
    const QByteArray bytes = toDocument(state).toJson(QJsonDocument::Compact);
    QString reason;
    if (!writeWholeFile(path, bytes, &reason)) {
        *error = QStringLiteral("cannot write the simulated device's state %1: %2").arg(path, reason);
        return false;
    }
    return true;
}

} // namespace SimStateFile

// Folds only A to Z by hand, so the result does not depend on the locale as std::tolower() would.
// The sizes are compared first because this form of std::equal() reads as many characters from b
// as a has: "Main" equals "MAIN", while "Main" and "Main2" differ by length alone.
bool SimAreaVersion::sameName(const std::string &a, const std::string &b)
{
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}
