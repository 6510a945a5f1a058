// kt48xvlq-update: the updater for terminals and scripts.
#include "exitcodes.h"
#include "inspect.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kt48xvlq-update"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KT_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
            "KT48xvLQ Firmware Updater for the command line.\n\n"
            "Commands:\n"
            "  inspect [FILE]   print the areas and sectors of an update data file\n"
            "                   (default: the firmware image this program carries)\n\n"
            "Exit codes: 0 success, 2 usage error, 5 corrupted update data."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("The command to run."));
    parser.process(app);

    QTextStream out(stdout);
    QTextStream err(stderr);
    const QStringList args = parser.positionalArguments();
    const QString command = args.value(0);
    if (command == QLatin1String("inspect") && args.size() <= 2)
        return runInspect(args.value(1, QStringLiteral(":/KT48xvLQ_main_V104.udf")), out, err);

    err << parser.helpText();
    return kExitUsage;
}
