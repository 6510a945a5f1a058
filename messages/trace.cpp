/*
 * Defines the trace category and a Qt message handler that prints its lines bare and passes other
 * messages on.
 */
#include "trace.h"

#include <cstdio>
#include <cstring>

// With QtInfoMsg as the lowest enabled level, debug lines stay off until a filter rule enables
// them.
Q_LOGGING_CATEGORY(lcTrace, "kt48xvlq.trace", QtInfoMsg)

namespace {

QtMessageHandler s_previousHandler = nullptr;

void plainTraceHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && std::strcmp(context.category, lcTrace().categoryName()) == 0) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        return;
    }
    if (s_previousHandler) {
        s_previousHandler(type, context, message);
        return;
    }
    // Qt's own handler cannot be called once replaced; its pattern can.
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

} // namespace

void Trace::enable()
{
    QLoggingCategory::setFilterRules(QStringLiteral("kt48xvlq.trace.debug=true"));
}

void Trace::installPlainOutput()
{
    // Call once: a second call would store plainTraceHandler as its own predecessor, and other
    // messages would recurse.
    s_previousHandler = qInstallMessageHandler(plainTraceHandler);
}
