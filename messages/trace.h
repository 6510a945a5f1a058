#pragma once

#include <QLoggingCategory>

// The developer trace of every request, reply and process step, category "kt48xvlq.trace". Off
// unless --verbose or the logging rules (QT_LOGGING_RULES=kt48xvlq.trace.debug=true) turn it on:
// a person running an update has no use for some two thousand lines of it.
Q_DECLARE_LOGGING_CATEGORY(lcTrace)

namespace Trace {

// Turns the trace on, as --verbose asks.
void enable();

// Writes the trace's lines to standard error exactly as traced, without the category name that
// Qt's message pattern would put before them; every other message goes where it went before.
void installPlainOutput();

} // namespace Trace
