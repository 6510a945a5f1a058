/*
 * Turns the list of transports a program offers into its options and help, and the parsed command
 * line back into one transport. The first in the list is the default, so the list must not be
 * empty. create() has chosen() pick the kind and refuse contradictory options before a transport
 * is made. The parser must have been given options() first, since it is asked about those names.
 */
#include "transportfactory.h"

#include "programoptions.h"

namespace {


bool isSelector(const TransportKind &kind, const QCommandLineOption &option)
{
    return option.names().first() == kind.selector;
}

} // namespace

TransportFactory::TransportFactory(QList<TransportKind> kinds)
    : m_kinds(std::move(kinds))
{
}

QList<QCommandLineOption> TransportFactory::options() const
{
    QList<QCommandLineOption> options{
        ProgramOptions::deviceLog()};
    // The default needs no switch: offering one would suggest that leaving it out chooses another.
    for (const QCommandLineOption &option : m_kinds.first().options) {
        if (!isSelector(m_kinds.first(), option))
            options.append(option);
    }
    // The others keep their selector, as chosen() goes by it alone to pick them.
    for (int i = 1; i < m_kinds.size(); ++i)
        options.append(m_kinds.at(i).options);
    return options;
}

QString TransportFactory::help() const
{
    QString text;
    for (int i = 1; i < m_kinds.size(); ++i) {
        if (!m_kinds.at(i).help.isEmpty())
            text += m_kinds.at(i).help + QStringLiteral("\n\n");
    }
    return text;
}

QString TransportFactory::exitCodes() const
{
    QString text;
    for (int i = 1; i < m_kinds.size(); ++i) {
        for (const QString &code : m_kinds.at(i).exitCodes)
            text += QLatin1Char('\n') + code + QLatin1Char(';');
    }
    return text;
}

QString TransportFactory::deviceLogPath(const QCommandLineParser &parser)
{
    return parser.value(ProgramOptions::kDeviceLog);
}

const TransportKind *TransportFactory::chosen(const QCommandLineParser &parser, QString *error) const
{
    const TransportKind *chosen = &m_kinds.first();
    for (int i = 1; i < m_kinds.size(); ++i) {
        if (!parser.isSet(m_kinds.at(i).selector))
            continue;
        // A selector seen earlier has already moved chosen off the default: with b and c both set,
        // in list order, the message is "--c cannot go with --b".
        if (chosen != &m_kinds.first()) {
            *error = QStringLiteral("--%1 cannot go with --%2").arg(m_kinds.at(i).selector, chosen->selector);
            return nullptr;
        }
        chosen = &m_kinds.at(i);
    }
    // An option of a transport not chosen would be silently ignored: the run would not be the one asked for.
    for (const TransportKind &kind : m_kinds) {
        if (&kind == chosen)
            continue;
        for (const QCommandLineOption &option : kind.options) {
            const QString name = option.names().first();
            // Selectors are passed over: one that was set has been chosen or refused by the loop
            // above.
            if (isSelector(kind, option) || !parser.isSet(name))
                continue;
            // The default is looked at here only when another was chosen, so chosen->selector
            // names a switch that was given.
            if (&kind == &m_kinds.first())
                *error = QStringLiteral("--%1 is for %2, not --%3").arg(name, kind.what, chosen->selector);
            else
                *error = QStringLiteral("--%1 needs --%2").arg(name, kind.selector);
            return nullptr;
        }
    }
    return chosen;
}

std::unique_ptr<Transport> TransportFactory::create(const QCommandLineParser &parser, QString *error) const
{
    const TransportKind *kind = chosen(parser, error);
    return kind ? kind->create(parser, deviceLogPath(parser), error) : nullptr;
}
