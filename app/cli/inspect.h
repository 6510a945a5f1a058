#pragma once

class QString;
class QTextStream;

// `inspect FILE`: loads an update data file and prints its areas and sectors, or refuses it.
// Returns the process exit code.
int runInspect(const QString &path, QTextStream &out, QTextStream &err);
