#pragma once

class QString;

// Reads a firmware version text: optional letters, then the major number, '.', the minor number,
// and nothing else ("V1.04", "1.04", "V12.345"), every digit of both numbers counted. False for
// any other text or a number too large for an int; *major and *minor (either may be null) are set
// only on success.
bool parseFirmwareVersion(const QString &text, int *major, int *minor);
