#pragma once

class QString;

// Reads a firmware version text, as files and devices write it: a prefix without digits ("V"),
// the major number's digits, a dot, the minor number's digits and any suffix ("-RC", padding)
// that does not start a third number. Each number is read whole, as a decimal integer: "V12.34"
// is 12 and 34, "V1.045" is 1 and 45, and "V1.4" and "V1.04" are the same version. False for a
// missing number, a digit in the prefix, a third number ("V1.2.3") or a number too large for an
// int; *major and *minor (either may be null) are set only on success.
bool parseFirmwareVersion(const QString &text, int *major, int *minor);
