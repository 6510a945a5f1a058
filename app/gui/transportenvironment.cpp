/*
 * Chooses a transport from the command line, installs it for the dialog and lets it settle the
 * exit code. runUpdater() calls prepare(), then dialogCreated(), then exitCode(): prepare() goes
 * through makeTransport() and parse() to leave a ready transport in m_transport, which the later
 * two use. The help text and the parser share the list from options(), so an option added there
 * appears in both. The device lock and the update record are members lent to the dialog by
 * pointer, so this object must outlast it.
 */
#include "transportenvironment.h"

#include "updaterdlg.h"

#include "transportkit/programoptions.h"
#include "image/updatefile.h"

#include <cstdio>

namespace {

// "  --name VALUE    description", the description wrapped in a column of its own.
QString helpLines(const QCommandLineOption &option)
{
    // Descriptions start at column 30 and lines are wrapped at 96 characters. The head "  -q,
    // --quit-when-done" is 22 characters long, so it is padded with 8 blanks.
    constexpr int kColumn = 30;
    constexpr int kWidth = 96;
    QStringList names;
    for (const QString &name : option.names())
        names << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
    QString head = QStringLiteral("  ") + names.join(QStringLiteral(", "));
    if (!option.valueName().isEmpty())
        head += QLatin1Char(' ') + option.valueName();
    const QString indent(kColumn, QLatin1Char(' '));
    QString text;
    QString line = head.leftJustified(kColumn);
    // A head of 29 characters or more gets a line of its own; a shorter one leaves at least two
    // blanks before the description.
    if (head.size() >= kColumn - 1) {
        text = head + QLatin1Char('\n');
        line = indent;
    }
    bool first = true;
    for (const QString &word : option.description().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // The 1 is the blank before the word. The first word of a line is placed whatever its
        // length, so an overlong word cannot cause an endless run of empty lines.
        if (!first && line.size() + 1 + word.size() > kWidth) {
            text += line + QLatin1Char('\n');
            line = indent;
            first = true;
        }
        line += (first ? QString() : QStringLiteral(" ")) + word;
        first = false;
    }
    return text + line + QLatin1Char('\n');
}

// The argument as given, for a name the parser did not know.
QString argumentNamed(const QStringList &arguments, const QString &name)
{
    // The parser gives unknown names without dashes or value: for the argument --simulate=1 and
    // the name simulate, this returns --simulate.
    for (const QString &argument : arguments) {
        const QString bare = argument.section(QLatin1Char('='), 0, 0);
        if (bare == QLatin1String("--") + name || bare == QLatin1String("-") + name)
            return bare;
    }
    return QLatin1String("--") + name;
}

} // namespace

TransportEnvironment::TransportEnvironment(const QString &program, const QString &about, const QList<TransportKind> &kinds)
    : m_program(program)
    , m_about(about)
    , m_factory(kinds)
{
}

TransportEnvironment::~TransportEnvironment() = default;

QList<QCommandLineOption> TransportEnvironment::options() const
{
    return m_factory.options() << ProgramOptions::image();
}

QString TransportEnvironment::helpText() const
{
    // arg() applies to the usage line alone, so a percent sign in m_about stays as it is.
    QString text = QStringLiteral("Usage: %1 [-r [-q]] [options]\n").arg(m_program) + m_about + QStringLiteral("\n\n");
    text += helpLines(QCommandLineOption(QStringLiteral("r"), QStringLiteral("Start the update by itself once it is needed.")));
    text += helpLines(QCommandLineOption({QStringLiteral("q"), QStringLiteral("quit-when-done")},
                                         QStringLiteral("With -r: close once the run has ended, saying how it ended on "
                                                        "standard error unless the update completed.")));
    text += helpLines(ProgramOptions::verbose());
    for (const QCommandLineOption &option : options())
        text += helpLines(option);
    text += helpLines(QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this text.")));
    text += helpLines(QCommandLineOption(QStringLiteral("version"), QStringLiteral("Show the program's version.")));
    QString codes = QStringLiteral(
            "\nExit codes: 0 handed over to the copy already running, or --help or --version; 1 the\n"
            "dialog ran and was closed, whether the update completed, failed or was not needed; 2 an\n"
            "argument refused, or no desktop session to show the dialog in;");
    // The text above ends in a semicolon because the factory's codes continue the sentence.
    codes += m_factory.exitCodes();
    codes += QStringLiteral(
            "\n128+N ended by signal N (SIGINT, SIGTERM or SIGHUP); while the device is written, the\n"
            "signal waits until the run has ended.\n");
    return text + codes;
}

bool TransportEnvironment::parse(const QStringList &arguments, QCommandLineParser *parser, QString *error) const
{
    // Makes -abc one option named abc and not three one-letter options, so a refusal names the
    // whole word.
    parser->setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser->addOptions(options());
    QStringList own; // the program's name, then what the dialog's switches leave
    for (const QString &argument : arguments) {
        // The first argument is kept whatever it is, because the parser takes the first entry for
        // the program's name and skips it.
        if (own.isEmpty() || !isDialogSwitch(argument))
            own << argument;
    }
    // Anything not known is refused: --simulate, say, must never end in an update of the real device.
    if (!parser->parse(own)) {
        // No unknown names means another kind of error, such as an option without its value, which
        // the parser's own text describes.
        const QStringList unknown = parser->unknownOptionNames();
        *error = unknown.isEmpty() ? parser->errorText() : unknownArgument(argumentNamed(own, unknown.first()));
        return false;
    }
    if (!parser->positionalArguments().isEmpty()) {
        *error = unknownArgument(parser->positionalArguments().first());
        return false;
    }
    if (parser->isSet(ProgramOptions::kDeviceLog) && TransportFactory::deviceLogPath(*parser).isEmpty()) {
        *error = QStringLiteral("--device-log needs a file name");
        return false;
    }
    if (parser->isSet(ProgramOptions::kImage)) {
        const QString image = parser->value(ProgramOptions::kImage);
        *error = image.isEmpty() ? QStringLiteral("--image needs a file name") : UpdateFile::unreadable(image);
        // An empty text from unreadable() counts as success. This branch returns either way, so a
        // check added after it would be skipped whenever --image is given.
        return error->isEmpty();
    }
    return true;
}

bool TransportEnvironment::makeTransport(const QStringList &arguments, QString *error)
{
    // Dropped first, so that each failure below leaves m_transport null, the state exitCode()
    // checks for.
    m_transport.reset();
    QCommandLineParser parser;
    if (!parse(arguments, &parser, error))
        return false;
    m_transport = m_factory.create(parser, error);
    if (!m_transport)
        return false;
    if (!m_transport->logFileOpen()) {
        *error = QStringLiteral("cannot write the device log %1").arg(TransportFactory::deviceLogPath(parser));
        m_transport.reset();
        return false;
    }
    m_imagePath = parser.value(ProgramOptions::kImage);
    return true;
}

bool TransportEnvironment::prepare(const QStringList &arguments, int *exitCode)
{
    QString error;
    if (!makeTransport(arguments, &error)) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(m_program), qPrintable(error));
        *exitCode = 2;
        return false;
    }
    // Without it the engine finds no driver and the dialog says so.
    if (!m_transport->failure().isEmpty())
        std::fprintf(stderr, "%s: %s\n", qPrintable(m_program), qPrintable(m_transport->failure()));
    m_transport->install();
    return true;
}

// Needs a prepare() that returned true, since m_transport is used unchecked. It runs before the
// dialog's loop, so the image path is in place when slotStartTask() reads it.
void TransportEnvironment::dialogCreated(UpdaterDlg *dialog)
{
    if (m_transport->sharesDevice())
        dialog->setDeviceLock(&m_deviceLock);
    if (m_transport->keepsDevices())
        dialog->setUpdateRecord(&m_updateRecord);
    if (!m_imagePath.isEmpty())
        dialog->setImagePath(m_imagePath);
}

int TransportEnvironment::exitCode(int dialogExitCode)
{
    if (!m_transport)
        return dialogExitCode;
    QString verdict;
    const int exitCode = m_transport->finished(dialogExitCode, &verdict);
    if (!verdict.isEmpty())
        std::fprintf(stderr, "%s\n", qPrintable(verdict));
    return exitCode;
}
