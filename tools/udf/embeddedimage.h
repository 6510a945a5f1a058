#pragma once

#include <QByteArray>

// The firmware image the updater carries: version V1.04 of the main program for the KT48xvLQ.
// Deterministic, so the committed file can be regenerated and compared byte for byte.
QByteArray makeEmbeddedImage();
