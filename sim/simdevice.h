#pragma once

#include "messages/bytevector.h"
#include "simareaheader.h"
#include "simconfig.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class DeviceLog;

// What the device does after a message: send a reply some time after the request arrived, or
// leave the device list (and come back after delayMs, never when it is -1).
struct SimEvent
{
    enum Kind { Reply, Leave };
    Kind kind = Reply;
    ByteVector message;
    int delayMs = 0;
};

// The simulated KT48xvLQ itself, without driver or threads: it takes the host's messages and
// answers them, keeps its flash per sector and its versions per area, and checks every request
// strictly, so that a sloppy updater fails here rather than on a real device.
//
// In update mode it behaves as a careful boot loader, so that an updater started afresh can
// always finish an update that was cut short:
// - The model name and the versions are answered as in normal mode. An area reports an empty
//   version from the first erase or program of one of its sectors on; its new version shows only
//   after the next restart, and only when its checksum was confirmed, and so was that of every
//   other area of its name that the stay's compound meta data lists. So no area ever reports a
//   version its flash may not hold, and an area in the middle of an update reads as needing one.
// - A second update-mode entry restarts the device into update mode again, like the first: what
//   the stay had received is discarded, and the entry is reported after the next model-name
//   answer.
// - Transfer commands are checked as strictly as ever; nothing of an earlier stay carries over.
// Its state (flash, versions, the outcomes of the current stay, the mode) can be kept between
// runs; what a stay has received and an entry report not yet given live in its memory only, as
// they do in the device's RAM. Started after a power cut, it applies the stay's outcomes as a
// restart does, then boots its normal firmware when every area reports a version and stays in
// update mode otherwise.
class SimDevice
{
public:
    enum class Mode { Normal, Update };

    // Reply statuses: anything but Ok is a failure for the updater.
    enum Status : std::uint8_t {
        Ok = 0x00,
        Malformed = 0x01,     // payload length, field range, packing, bulk count or checksum
        WrongMode = 0x02,     // a transfer command outside update mode
        OutOfSequence = 0x03, // no header, no sector announced, blocks out of order, data not verified
        Mismatch = 0x04,      // received data or area does not match its checksum
        NotInHeader = 0x05,   // sector missing from the header, or its length or checksum differ
        UnknownArea = 0x06,   // the header names an area the device does not have
        Injected = 0x7F,      // fault injection
    };

    // The largest request: a bulk dump with the largest payload its count can announce.
    static constexpr std::size_t kMaxMessageLength = 9 + 16381 + 2;

    // Starts from config.state when there is one, and as after a power cut with config.powerCycle.
    explicit SimDevice(const SimConfig &config = SimConfig(), DeviceLog *log = nullptr);

    // Bytes as the host wrote them, in any cut: whole messages are handed to receive() in turn.
    // Once the device leaves, the rest of the bytes is lost.
    std::vector<SimEvent> receiveBytes(const std::uint8_t *bytes, std::size_t length);

    // One whole message from F0 to F7.
    std::vector<SimEvent> receive(const ByteVector &message);

    // A device that has just appeared may not listen yet: until it does, each message that
    // reaches it is logged and then lost, without a reply, counted nowhere and changing nothing.
    void setListening(bool listening) { m_listening = listening; }

    Mode mode() const { return m_mode; }
    bool isGone() const { return m_gone; }
    std::vector<SimAreaVersion> versions() const { return m_areas; }
    const std::map<std::uint16_t, ByteVector> &flash() const { return m_flash; }
    // Empty for a sector never written.
    ByteVector flashSector(std::uint16_t number) const;
    bool entryReportPending() const { return m_entryPending; }
    // What the device keeps across a power cut, and a count that moves whenever that changes.
    SimState state() const;
    int stateRevision() const { return m_stateRevision; }

    // Requests received per command id (area status reports for command 8).
    int requestCount(int commandId) const;
    int restartCount() const { return m_restarts; }
    // Messages that got no answer because their envelope or type was not one the device knows.
    int refusedCount() const { return m_refused; }
    const std::string &lastRefusal() const { return m_lastRefusal; }
    // Bytes outside any message, and messages cut off by a new F0 or by their length.
    std::size_t strayBytes() const { return m_strayBytes; }

private:
    struct Request
    {
        int command = 0;
        const std::uint8_t *payload = nullptr; // after the type bytes
        std::size_t length = 0;
        bool intact = true; // bulk dumps: count and checksum agree with the payload
    };

    struct Transfer
    {
        bool active = false;
        SimAreaHeader::Sector sector;
        std::uint32_t blockSize = 0;
        std::uint32_t blockCount = 0;
        ByteVector data;
        std::vector<bool> received;
        bool verified = false;
        bool erased = false;
    };

    bool identify(const ByteVector &message, Request *request);
    void refuse(const std::string &why);

    void handleModelName(const Request &r, const SimFault *fault, std::vector<SimEvent> *out);
    void handleVersions(const Request &r, const SimFault *fault, std::vector<SimEvent> *out);
    void handleUpdateModeEntry(const Request &r, const SimFault *fault, std::vector<SimEvent> *out);
    void handleRestart(const Request &r, std::vector<SimEvent> *out);
    void handleMetaData(const Request &r, const SimFault *fault, std::vector<SimEvent> *out);
    void handleCompoundMetaData(const Request &r, const SimFault *fault, std::vector<SimEvent> *out);
    void handleAreaSetting(const Request &r, const SimFault *fault, std::vector<SimEvent> *out);
    void handleBlock(const Request &r, const SimFault *fault, std::vector<SimEvent> *out);
    void sendAreaStatus(std::vector<SimEvent> *out);
    void handleSectorCommand(const Request &r, const SimFault *fault, std::vector<SimEvent> *out);
    void handleChecksum(const Request &r, const SimFault *fault, std::vector<SimEvent> *out);

    // Takes one packed header at *pos, its length read from its own first group.
    bool takeHeader(const std::uint8_t *bytes, std::size_t end, std::size_t *pos, SimAreaHeader *header,
                    std::string *why) const;
    std::uint8_t checkHeaderArea(const SimAreaHeader &header) const;
    int areaIndex(const std::string &name) const;
    static bool isDice(const std::string &areaName);
    // Every header of this area's name that the stay set out to write has its checksum confirmed.
    bool wholeAreaConfirmed(const std::string &areaName) const;
    int operationMs(int perUnit, std::uint32_t length) const;

    const SimFault *faultFor(int command, int ordinal) const;
    void send(std::vector<SimEvent> *out, ByteVector reply, int delayMs, const SimFault *fault) const;
    void leave(std::vector<SimEvent> *out, Mode next);
    // Areas report what the stay left in them; the stay's outcomes are used up.
    void applyOutcomes();
    void powerOn();
    void clearSession();

    SimConfig m_config;
    DeviceLog *m_log = nullptr;

    Mode m_mode = Mode::Normal;
    bool m_gone = false;
    bool m_listening = true;
    std::vector<SimAreaVersion> m_areas;
    std::map<std::uint16_t, ByteVector> m_flash;

    // Update-mode entry: reported after the first model-name answer once the device is back.
    bool m_entryPending = false;
    std::uint8_t m_entryStatus = Ok;
    std::optional<SimFault> m_entryFault;

    // What one stay in update mode has received; gone with the next restart.
    std::optional<SimAreaHeader> m_header;
    std::vector<SimAreaHeader> m_compound;
    std::set<ByteVector> m_confirmed; // headers whose checksum the device confirmed
    Transfer m_transfer;
    std::set<std::uint16_t> m_programmed;
    std::map<int, SimState::AreaOutcome> m_outcomes; // by area index, applied at the next restart or power cut
    int m_stateRevision = 0;

    std::map<int, int> m_requests;
    int m_restarts = 0;
    int m_refused = 0;
    std::string m_lastRefusal;

    // Framing of the written byte stream.
    ByteVector m_partial;
    bool m_inMessage = false;
    std::size_t m_strayBytes = 0;
};
