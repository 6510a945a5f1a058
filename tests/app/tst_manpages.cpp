// Each program's manual page and its --help name the same options and the same exit codes, so
// that neither is left behind when the other changes.
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

// Every "-x" and "--long-name" that stands as a word of its own, not inside "1-1" or "update-mode".
QSet<QString> optionsIn(const QString &text)
{
    // The look-behind refuses a dash that follows a word character or another dash, so --help is
    // taken once and whole, and the -m in update-mode is not taken. An equals sign or a digit ends
    // the name.
    static const QRegularExpression option(QStringLiteral("(?<![\\w-])(--?[a-zA-Z][a-zA-Z-]*)"));
    QSet<QString> found;
    for (auto it = option.globalMatch(text); it.hasNext();)
        found.insert(it.next().captured(1));
    return found;
}

// The page as a reader sees it, without the troff escapes for dashes.
QString pageText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll()).replace(QLatin1String("\\-"), QLatin1String("-"));
}

// Gives the section from its heading up to the next one, or to the end of the page for the last. A
// heading that is not there gives an empty string.
QString section(const QString &page, const QString &name)
{
    const int start = page.indexOf(QLatin1String(".SH ") + name);
    if (start < 0)
        return QString();
    const int end = page.indexOf(QLatin1String("\n.SH "), start + 1);
    return page.mid(start, end < 0 ? -1 : end - start);
}

QSet<QString> exitCodesInPage(const QString &page)
{
    // Takes a line that consists of .B and one word, such as ".B 128+N"; a bold phrase of several
    // words is passed over.
    static const QRegularExpression code(QStringLiteral("^\\.B (\\S+)$"), QRegularExpression::MultilineOption);
    QSet<QString> found;
    for (auto it = code.globalMatch(section(page, QStringLiteral("EXIT STATUS"))); it.hasNext();)
        found.insert(it.next().captured(1));
    return found;
}

QSet<QString> exitCodesInHelp(const QString &help)
{
    const int start = help.indexOf(QLatin1String("Exit codes:"));
    if (start < 0)
        return {};
    const QString paragraph = help.mid(start, help.indexOf(QLatin1String("\n\n"), start) - start);
    // A code counts at the start or after a colon or semicolon, and only with white space behind
    // it. From "Exit codes: 0 done; 128+N signal N" it takes 0 and 128+N, but not the last N.
    static const QRegularExpression code(QStringLiteral("(?:^|[:;]\\s+)(\\d+(?:\\+N)?)\\s"));
    QSet<QString> found;
    for (auto it = code.globalMatch(paragraph); it.hasNext();)
        found.insert(it.next().captured(1));
    return found;
}

} // namespace

class tst_ManPages : public QObject
{
    Q_OBJECT

private slots:
    void pageAgreesWithHelp_data();
    void pageAgreesWithHelp();
    // Shares the rows; the test uses only the program column.
    void helpFitsItsWidth_data() { pageAgreesWithHelp_data(); }
    void helpFitsItsWidth();
};

void tst_ManPages::pageAgreesWithHelp_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("lastExitCode");
    QTest::newRow("kt48xvlq-update") << QStringLiteral(KT_UPDATE_PATH) << QStringLiteral(KT_UPDATE_PAGE) << "128+N";
    QTest::newRow("kt48xvlq-updater") << QStringLiteral(KT_UPDATER_PATH) << QStringLiteral(KT_UPDATER_PAGE) << "128+N";
}

void tst_ManPages::pageAgreesWithHelp()
{
    QFETCH(QString, program);
    QFETCH(QString, page);
    QFETCH(QString, lastExitCode);
    QProcess process;
    process.start(program, {QStringLiteral("--help")});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    const QString help = QString::fromLocal8Bit(process.readAllStandardOutput());
    const QString text = pageText(page);
    QVERIFY2(!text.isEmpty(), qPrintable(page));

    const QSet<QString> helpOptions = optionsIn(help);
    // Only these two sections are read, so an option mentioned elsewhere on the page does not
    // count as documented.
    const QSet<QString> pageOptions = optionsIn(section(text, QStringLiteral("SYNOPSIS")) + section(text, QStringLiteral("OPTIONS")));
    // Two empty sets would be equal, so the help must have yielded at least this option.
    QVERIFY(helpOptions.contains(QStringLiteral("--help")));
    QVERIFY2(pageOptions == helpOptions,
             qPrintable(QStringLiteral("only in --help: %1; only in the page: %2")
                                .arg(QStringList((helpOptions - pageOptions).values()).join(' '),
                                     QStringList((pageOptions - helpOptions).values()).join(' '))));
    const QSet<QString> helpCodes = exitCodesInHelp(help);
    // Shows that the search got as far as the last code of the list and not just the first few.
    QVERIFY(helpCodes.contains(lastExitCode));
    QCOMPARE(exitCodesInPage(text), helpCodes);
}

// A line too long for the others' width breaks the wrapping of the paragraph around it.
void tst_ManPages::helpFitsItsWidth()
{
    QFETCH(QString, program);
    QProcess process;
    process.start(program, {QStringLiteral("--help")});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    const QStringList lines = QString::fromLocal8Bit(process.readAllStandardOutput()).split(QLatin1Char('\n'));
    // Guards against passing on no output, when there would be no long line to find.
    QVERIFY(lines.size() > 10);
    for (const QString &line : lines)
        QVERIFY2(line.size() <= 96, qPrintable(line));
}

QTEST_GUILESS_MAIN(tst_ManPages)
#include "tst_manpages.moc"
