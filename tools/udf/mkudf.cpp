// Writes the embedded firmware image to the file named on the command line.
#include "embeddedimage.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        err << "usage: kt48xvlq-mkudf OUTPUT\n";
        return 2;
    }
    const QByteArray image = makeEmbeddedImage();
    QFile out(args.at(1));
    if (image.isEmpty() || !out.open(QIODevice::WriteOnly) || out.write(image) != image.size()) {
        err << "kt48xvlq-mkudf: could not write " << args.at(1) << "\n";
        return 1;
    }
    return 0;
}
