#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cctype>
#include <clocale>
#include <string>

// For as long as it lives, and when wanted, this process runs under a Turkish locale, where "I" is
// not the capital of "i". The locale is built with localedef into a folder of the process's own;
// where the machine cannot build one, the object is not active and nothing changes.
class TurkishLocale
{
public:
    explicit TurkishLocale(bool wanted)
    {
        if (!wanted)
            return;
        static const QTemporaryDir folder;
        static const bool built = build(folder);
        if (!built)
            return;
        m_previous = std::setlocale(LC_ALL, nullptr);
        qputenv("LOCPATH", QFile::encodeName(folder.path()));
        m_active = std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr && std::tolower('I') != 'i';
    }
    ~TurkishLocale()
    {
        if (m_previous.empty())
            return;
        std::setlocale(LC_ALL, m_previous.c_str());
        qunsetenv("LOCPATH");
    }
    TurkishLocale(const TurkishLocale &) = delete;
    TurkishLocale &operator=(const TurkishLocale &) = delete;

    bool isActive() const { return m_active; }

private:
    static bool build(const QTemporaryDir &folder)
    {
        const QString localedef = QStandardPaths::findExecutable(QStringLiteral("localedef"));
        if (!folder.isValid() || localedef.isEmpty())
            return false;
        QProcess process;
        process.start(localedef, {QStringLiteral("-i"), QStringLiteral("tr_TR"), QStringLiteral("-f"), QStringLiteral("UTF-8"),
                                  folder.filePath(QStringLiteral("tr_TR.UTF-8"))});
        return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    std::string m_previous;
    bool m_active = false;
};
