#pragma once

#include <QString>

#include <vector>

// One configfs gadget with the KT48xvLQ's ids and a single function, bound to a dummy UDC of its
// own: the USB device the host sees for one simulated device. Made by create(), taken apart again
// by the destructor.
class Gadget
{
public:
    enum class Function {
        Midi,       // f_midi: the host's MIDI reaches the gadget's own ALSA rawmidi device
        FunctionFs, // a function served from userspace through a FunctionFS mount
    };

    // index counts the devices from 0 and picks the UDC dummy_udc.<index>.
    Gadget(int index, Function function);
    ~Gadget();

    Gadget(const Gadget &) = delete;
    Gadget &operator=(const Gadget &) = delete;

    bool create(QString *error);
    // Bound, the UDC shows the device to the host, which enumerates it.
    bool bind(QString *error);
    bool unbind(QString *error);
    bool isBound() const { return m_bound; }
    // The host has enumerated the device and chosen its configuration.
    bool isConfigured() const;

    // The f_midi function's ALSA card id.
    QString midiCardId() const;
    // Where the FunctionFS instance is mounted, holding ep0 and, once described, ep1 and ep2.
    QString functionFsPath() const;

private:
    struct Made
    {
        enum Kind { Folder, Link, Mount } kind;
        QString path;
    };

    bool makeFolder(const QString &path, QString *error);
    bool writeAttribute(const QString &path, const QByteArray &value, QString *error);
    QString udcName() const;

    const int m_index;
    const Function m_function;
    const QString m_root;
    std::vector<Made> m_made; // undone in reverse order
    bool m_bound = false;
};
