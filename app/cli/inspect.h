#pragma once

class QString;
class QTextStream;

// `inspect FILE`: loads an update data file and prints its areas and sectors, as text or as one
// JSON document, or refuses it. A path starting with ':' is the built-in image. Returns the
// process exit code: usage error for a file that cannot be read, corrupted image for one that
// can but is not a valid image.
int runInspect(const QString &path, bool json, QTextStream &out, QTextStream &err);
