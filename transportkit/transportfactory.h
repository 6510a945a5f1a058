#pragma once

#include "transport.h"

// Makes the transport a program's command line chooses among the ones the program offers, the
// first being its default. Every transport takes --device-log FILE.
class TransportFactory
{
public:
    explicit TransportFactory(QList<TransportKind> kinds);

    // --device-log, then each transport's options (the default's without its selector).
    QList<QCommandLineOption> options() const;
    // The chosen transport; null with *error when the options name another's or two are chosen.
    std::unique_ptr<Transport> create(const QCommandLineParser &parser, QString *error) const;
    // The paragraphs of the transports a switch chooses, each followed by an empty line.
    QString help() const;
    // Their own exit codes, each on a line of its own after a line break and followed by ';'.
    QString exitCodes() const;
    // The device log asked for; empty for none.
    static QString deviceLogPath(const QCommandLineParser &parser);

private:
    const TransportKind *chosen(const QCommandLineParser &parser, QString *error) const;

    QList<TransportKind> m_kinds;
};
