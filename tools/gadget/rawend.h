#pragma once

#include "hostend.h"

#include "sim/simconfig.h"
#include "tools/simhost/sysfsdescriptors.h"
#include "usb/usbmidiframing.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class DeviceTally;
class QSocketNotifier;

// The whole device on /dev/raw-gadget, as a descriptor file describes it: this program answers
// every control request, and the messages travel on the protocol interface's endpoints as
// kt48xvlq-usbtestbed carries them there. Each open() connects the device to the UDC, each close()
// takes it off the bus. raw_gadget's calls block, so ep0 and each endpoint in use have a thread of
// their own; received() and sent() come on the main thread.
class RawEnd : public HostEnd
{
    Q_OBJECT

public:
    // index counts the devices from 0 and picks the UDC dummy_udc.<index>. tally counts over all
    // connections, and addresses the stall faults; it outlives the end.
    RawEnd(int index, std::shared_ptr<const SysfsDescriptors> descriptors, ProtocolPlace protocol,
           std::string serial, std::vector<UsbTransferFault> faults, DeviceTally *tally, QObject *parent = nullptr);
    ~RawEnd() override;

    // Only these transfer faults can be made here: a stall of one transfer. dummy_hcd clears a halt
    // without telling the gadget, so a stall of several transfers in a row cannot be told apart.
    static bool supports(const UsbTransferFault &fault);

    bool prepare(QString *error) override;
    bool open(QString *error) override;
    void close() override;
    void send(const QByteArray &bytes) override;
    // The host has chosen the configuration.
    bool isConfigured() const { return m_configured; }

private:
    struct Worker
    {
        std::thread thread;
        std::atomic<bool> stop{false};
        std::atomic<bool> done{false};
    };
    // An endpoint enabled on raw_gadget.
    struct Enabled
    {
        std::uint8_t address = 0;
        std::uint8_t attributes = 0;
        std::uint16_t maxPacketSize = 0;
        int handle = -1;
        int interfaceNumber = -1;
    };

    void runEp0(Worker *worker);
    bool answerControl(const std::uint8_t *setup);
    bool acknowledge();
    bool stall();
    // Selects a setting of an interface: its old endpoints stop, the new ones start.
    bool selectSetting(const UsbLayout::Interface &interface, int alternate);
    void stopInterface(int interfaceNumber);
    void startWorker(void (RawEnd::*body)(Enabled, Worker *), Enabled endpoint);
    void stopWorkers(std::vector<std::unique_ptr<Worker>> *workers);
    // The endpoint threads.
    void receiveProtocol(Enabled endpoint, Worker *worker);
    void transmitProtocol(Enabled endpoint, Worker *worker);
    void receiveStray(Enabled endpoint, Worker *worker);

    // Reads up to length bytes, which the host's transfer may end short of: their count, or -1 with errno.
    int readEndpoint(int handle, int length, QByteArray *buffer);
    // The bytes read end a message: a USB-MIDI packet that ends one, or its last byte.
    bool endsMessage(const QByteArray &bytes) const;
    // Stalls the endpoint until the host clears it; false, having said why, when it cannot.
    bool halt(const Enabled &endpoint) const;
    void say(const QString &message) const;
    void wake();
    void deliver();

    const int m_index;
    const std::shared_ptr<const SysfsDescriptors> m_descriptors;
    const ProtocolPlace m_protocol;
    const std::string m_serial;
    const std::vector<UsbTransferFault> m_faults;
    DeviceTally *const m_tally;

    int m_fd = -1;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_configured{false};
    std::unique_ptr<Worker> m_ep0;
    // Touched on the ep0 thread only, and by close() once it has stopped.
    std::map<int, std::vector<std::unique_ptr<Worker>>> m_workers; // by interface number
    std::map<int, std::vector<Enabled>> m_enabled;                 // by interface number

    // Between the threads and the main thread.
    std::mutex m_mutex;
    std::condition_variable m_forHost;
    QByteArray m_pending; // for the host: event packets on MIDI
    UsbMidi::PacketEncoder m_encoder;
    QByteArray m_inbox;  // from the host, decoded
    int m_sentCount = 0; // transfers the host took since the last deliver()

    int m_wake = -1;
    QSocketNotifier *m_wakeNotifier = nullptr;
};
