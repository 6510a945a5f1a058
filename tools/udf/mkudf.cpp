// Writes the embedded firmware image to the file named on the command line.
#include "embeddedimage.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

namespace {

const char kUsage[] = "usage: kt48xvlq-mkudf OUTPUT\n"
                      "Writes the firmware image the updater carries to OUTPUT (./-name for a name that "
                      "begins with a dash).\n";

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    const QStringList args = app.arguments();
    const QString output = args.value(1);
    if (args.size() == 2 && (output == QLatin1String("-h") || output == QLatin1String("--help"))) {
        out << kUsage;
        return 0;
    }
    // An option mistyped must not become a file of that name.
    if (args.size() != 2 || output.isEmpty() || output.startsWith(QLatin1Char('-'))) {
        err << kUsage;
        return 2;
    }
    const QByteArray image = makeEmbeddedImage();
    QFile file(output);
    if (image.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(image) != image.size()) {
        err << "kt48xvlq-mkudf: could not write " << output << "\n";
        return 1;
    }
    return 0;
}
