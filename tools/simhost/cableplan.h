#pragma once

#include <QString>

#include <vector>

class QCommandLineParser;
struct SimConfig;

// A device's cable plugged in (--plug) or pulled (--unplug), MS after the program's clock started.
struct CableEvent
{
    qint64 atMs = 0;
    int device = 0; // counted from 0
    bool plugged = false;
};

// The --plug and --unplug events, each "N:MS" with N from 1 to config's device count, in the order
// they happen; and in config the devices that start unplugged: those whose first event plugs them in.
bool planCables(const QCommandLineParser &parser, SimConfig *config, std::vector<CableEvent> *events, QString *error);
