/*
 * Plays the device's side of the update protocol: bytes go in, and replies or departures come out
 * as SimEvents with a delay. receiveBytes cuts the stream into messages; receive identifies and
 * counts each one, looks up a fault and hands it to the handler of its command. An area is written
 * in a fixed order: update mode, header, sector announcement, blocks, sector command, checksum.
 * The steps depend on each other through m_header, m_transfer and m_programmed, which a restart
 * clears. m_flash and m_outcomes outlast that session state, and the outcomes become area versions
 * at the next restart or power-on.
 */
#include "simdevice.h"

#include "messages/commandid.h"
#include "transportkit/devicelog.h"
#include "simwire.h"

#include <algorithm>

namespace {

constexpr std::uint8_t kSysEx = 0xF0;
constexpr std::uint8_t kEndOfSysEx = 0xF7;
constexpr std::uint8_t kMaker = 0x43;
constexpr std::uint8_t kIdentA = 0x3E;
constexpr std::uint8_t kIdentB = 0x14;
constexpr std::uint8_t kFormBulk = 0x00;
constexpr std::uint8_t kForm10 = 0x10;
constexpr std::uint8_t kForm30 = 0x30;
constexpr std::size_t kParameterHeader = 7; // F0 43 form 3E 14 00 70
constexpr std::size_t kBulkHeader = 9;      // F0 43 00 3E cH cL 14 00 70
constexpr std::uint32_t kTimeUnit = 4096;    // operation times are given per 4 KB

// Cuts at width, pads with zeros and clears bit 7: "V1.03" in a width of 8 becomes five characters
// and three zeros.
void putText(ByteVector *out, const std::string &text, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i)
        out->push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) & 0x7F : 0);
}

// The same message with one byte more, otherwise well formed.
ByteVector lengthened(const ByteVector &m)
{
    // 12 bytes is the smallest bulk message: nine header bytes, the type, the checksum and F7. The
    // fields between type and checksum are taken out and packed anew, because a byte merely
    // inserted would leave the message's count stale.
    if (m.size() >= 12 && m[2] == kFormBulk) {
        ByteVector fields(m.begin() + 10, m.end() - 2);
        fields.push_back(0);
        return SimWire::bulkReply(m[9], fields);
    }
    // A parameter change has no count or checksum, so the extra zero just goes in front of F7.
    ByteVector longer = m;
    longer.insert(longer.end() - 1, 0);
    return longer;
}

} // namespace

SimDevice::SimDevice(const SimConfig &config, DeviceLog *log)
    : m_config(config)
    , m_log(log)
    , m_areas(config.areas)
{
    // A saved state replaces the areas taken from the settings, versions included.
    if (config.state) {
        m_mode = config.state->updateMode ? Mode::Update : Mode::Normal;
        m_areas = config.state->areas;
        m_outcomes = config.state->outcomes;
        m_flash = config.state->flash;
    }
    // Has to follow the restore, since powerOn works out versions and mode from the restored
    // outcomes.
    if (config.powerCycle)
        powerOn();
}

SimState SimDevice::state() const
{
    SimState s;
    s.updateMode = m_mode == Mode::Update;
    s.areas = m_areas;
    s.outcomes = m_outcomes;
    s.flash = m_flash;
    return s;
}

// Returns a copy, empty for a sector that was neither erased nor programmed.
ByteVector SimDevice::flashSector(std::uint16_t number) const
{
    const auto it = m_flash.find(number);
    return it == m_flash.end() ? ByteVector() : it->second;
}

int SimDevice::requestCount(int commandId) const
{
    const auto it = m_requests.find(commandId);
    return it == m_requests.end() ? 0 : it->second;
}

std::vector<SimEvent> SimDevice::receiveBytes(const std::uint8_t *bytes, std::size_t length)
{
    std::vector<SimEvent> events;
    for (std::size_t i = 0; i < length && bytes && !m_gone; ++i) {
        const std::uint8_t b = bytes[i];
        // F0 starts a message even inside an unfinished one, whose bytes then count as stray. This
        // lets the device pick up again after a message that lost its end.
        if (b == kSysEx) {
            if (m_inMessage)
                m_strayBytes += m_partial.size();
            m_partial.assign(1, b);
            m_inMessage = true;
            continue;
        }
        if (!m_inMessage) {
            ++m_strayBytes;
            continue;
        }
        m_partial.push_back(b);
        if (b == kEndOfSysEx) {
            m_inMessage = false;
            ByteVector message;
            // Empties m_partial before the message is handled, so nothing of it is left over for
            // the next one.
            message.swap(m_partial);
            std::vector<SimEvent> more = receive(message);
            // A departure, for a restart as much as for good, ends this call: bytes behind the
            // request that caused it are dropped, as the device is no longer there to take them.
            const bool left = std::any_of(more.begin(), more.end(),
                                          [](const SimEvent &e) { return e.kind == SimEvent::Leave; });
            events.insert(events.end(), more.begin(), more.end());
            if (left) {
                m_partial.clear();
                break;
            }
        } else if (m_partial.size() >= kMaxMessageLength) {
            // Longer than any request can be: drop it and wait for the next F0.
            m_strayBytes += m_partial.size();
            m_partial.clear();
            m_inMessage = false;
            // Recorded as a refusal without any reply, like other input that identify cannot make
            // a request of.
            refuse("message longer than any request");
        }
    }
    return events;
}

std::vector<SimEvent> SimDevice::receive(const ByteVector &message)
{
    if (m_log)
        m_log->hostToDevice(message);
    std::vector<SimEvent> out;
    if (m_gone) {
        refuse("device has left");
        return out;
    }
    // A device that is not listening yet logs the message but does not count it, so the ordinals
    // of the faults start with the first request it really takes.
    if (!m_listening)
        return out;
    Request r;
    if (!identify(message, &r))
        return out;

    // Counted before the fault lookup, so ordinals run from 1: "drop:5:2" hits the second request
    // of command 5. Requests whose payload turns out malformed count as well, because the handlers
    // check that later.
    const int ordinal = ++m_requests[r.command];
    const SimFault *fault = faultFor(r.command, ordinal);
    // Comes before the handler, so the request has no effect on modes, flash or transfer. The -1
    // in the event means the device does not come back.
    if (fault && fault->kind == SimFaultKind::Vanish) {
        m_gone = true;
        out.push_back({ SimEvent::Leave, {}, -1 });
        return out;
    }

    switch (r.command) {
    case eCmd_ModelName:
        handleModelName(r, fault, &out);
        break;
    case eCmd_VersionNumber:
        handleVersions(r, fault, &out);
        break;
    case eCmd_UpdateModeEntry:
        handleUpdateModeEntry(r, fault, &out);
        break;
    case eCmd_Restart:
        handleRestart(r, &out);
        break;
    case eCmd_MetaDataTransmit:
        handleMetaData(r, fault, &out);
        break;
    case eCmd_CompoundMetaDataTransmit:
        handleCompoundMetaData(r, fault, &out);
        break;
    case eCmd_UpdateAreaSetting:
        handleAreaSetting(r, fault, &out);
        break;
    case eCmd_UpdateDataTransmit:
        handleBlock(r, fault, &out);
        break;
    case eCmd_SectorEraseAndUpdate:
    case eCmd_SectorErase:
    case eCmd_SectorUpdate:
        handleSectorCommand(r, fault, &out);
        break;
    case eCmd_ChecksumNotify:
        handleChecksum(r, fault, &out);
        break;
    default:
        break;
    }
    return out;
}

bool SimDevice::identify(const ByteVector &m, Request *r)
{
    const std::size_t n = m.size();
    // At least nine bytes: the seven of the parameter header, a type and F7. This makes m[7], and
    // the fixed bytes before it, readable below.
    if (n < kParameterHeader + 2 || m[0] != kSysEx || m[n - 1] != kEndOfSysEx) {
        refuse("not a whole system-exclusive message");
        return false;
    }
    // Leaves out the F0 and F7 at the ends, which are the two bytes that may have bit 7 set.
    for (std::size_t i = 1; i + 1 < n; ++i) {
        if (m[i] > 0x7F) {
            refuse("byte with bit 7 set inside the message");
            return false;
        }
    }
    if (m[1] != kMaker || m[3] != kIdentA) {
        refuse("foreign maker or identification byte");
        return false;
    }

    const std::uint8_t form = m[2];
    if (form == kForm10 || form == kForm30) {
        if (m[4] != kIdentB || m[5] != 0x00 || m[6] != 0x70) {
            refuse("parameter change with wrong fixed bytes");
            return false;
        }
        const std::uint8_t type = m[7];
        std::size_t typeLength = 1;
        int command = 0;
        if (form == kForm10) {
            if (type == 0x08)
                command = eCmd_ChecksumNotify;
        } else {
            switch (type) {
            case 0x01: command = eCmd_ModelName; break;
            case 0x02: command = eCmd_VersionNumber; break;
            case 0x03: command = eCmd_UpdateAreaSetting; break;
            case 0x05: command = eCmd_SectorErase; break;
            case 0x06: command = eCmd_SectorUpdate; break;
            case 0x07: command = eCmd_SectorEraseAndUpdate; break;
            // This type has a second byte that tells entry from restart. Ten bytes are required so
            // that the payload length worked out below comes to 0 at least and cannot wrap.
            case 0x0A:
                typeLength = 2;
                if (n >= kParameterHeader + 3 && m[8] == 0x01)
                    command = eCmd_UpdateModeEntry;
                else if (n >= kParameterHeader + 3 && m[8] == 0x02)
                    command = eCmd_Restart;
                break;
            default:
                break;
            }
        }
        if (!command) {
            refuse("unknown parameter-change type for its form byte");
            return false;
        }
        r->command = command;
        // The payload points into the message, so a Request must not outlive it. A nine-byte
        // message with a one-byte type has length 9 - 1 - 7 - 1 = 0.
        r->payload = m.data() + kParameterHeader + typeLength;
        r->length = n - 1 - kParameterHeader - typeLength;
        return true;
    }

    if (form != kFormBulk) {
        refuse("unknown form byte");
        return false;
    }
    // F0 43 00 3E cH cL 14 00 70 type [data] sum F7
    if (n < kBulkHeader + 3 || m[6] != kIdentB || m[7] != 0x00 || m[8] != 0x70) {
        refuse("bulk dump with wrong fixed bytes or too short");
        return false;
    }
    switch (m[9]) {
    case 0x01: r->command = eCmd_MetaDataTransmit; break;
    case 0x03: r->command = eCmd_CompoundMetaDataTransmit; break;
    case 0x05: r->command = eCmd_UpdateDataTransmit; break;
    default:
        refuse("unknown bulk-dump data type");
        return false;
    }
    // With one data byte the message has 13 bytes: payload is 13 - 9 - 2 = 2, the count field must
    // say 4 because it includes the 00 70 before the type, and the sum runs over 5 bytes with the
    // checksum.
    const std::size_t payload = n - kBulkHeader - 2; // data type byte included
    // Two 7-bit halves, high one first: 01 02 means 130.
    const std::size_t count = std::size_t(m[4]) << 7 | m[5];
    // The checksum byte completes the 7-bit sum of the counted bytes to 0.
    const bool sumOk = SimWire::checksum7(m.data() + 7, 2 + payload + 1) == 0;
    // A wrong count or checksum is not refused here. The command is known, so its handler can
    // still answer, with Malformed.
    r->intact = count == payload + 2 && sumOk;
    r->payload = m.data() + kBulkHeader + 1;
    r->length = payload - 1;
    return true;
}

// For input that gets no reply; the count and the last reason are its only trace.
void SimDevice::refuse(const std::string &why)
{
    ++m_refused;
    m_lastRefusal = why;
}

// The first match in configuration order wins. Faults counted in writes or restarts are passed
// over, as their n does not refer to requests of a command.
const SimFault *SimDevice::faultFor(int command, int ordinal) const
{
    for (const SimFault &f : m_config.faults) {
        if (!f.countsWrites() && f.kind != SimFaultKind::NoReturn && f.hits(command, ordinal))
            return &f;
    }
    return nullptr;
}

// Applies the faults that concern the reply alone; the request has been dealt with by now, so a
// dropped reply does not undo it. Status faults pass through unchanged, since the handler has
// already put the failing status into the fields. A delay adds to the device's own time: 30 ms and
// a faultDelayMs of 6000 make 6030.
void SimDevice::send(std::vector<SimEvent> *out, ByteVector reply, int delayMs, const SimFault *fault) const
{
    const SimFaultKind kind = fault ? fault->kind : SimFaultKind::Status;
    if (fault && kind == SimFaultKind::Drop)
        return;
    if (fault && kind == SimFaultKind::Delay)
        delayMs += m_config.faultDelayMs;
    if (fault && (kind == SimFaultKind::BadLength || kind == SimFaultKind::BadStatus))
        reply = lengthened(reply);
    out->push_back({ SimEvent::Reply, reply, delayMs });
    if (fault && kind == SimFaultKind::Duplicate)
        out->push_back({ SimEvent::Reply, reply, delayMs });
}

// The common part of both kinds of restart. It settles the outcomes into versions, forgets the
// session and switches the mode at once, while the event tells when the device is back.
void SimDevice::leave(std::vector<SimEvent> *out, Mode next)
{
    ++m_restarts;
    applyOutcomes();
    clearSession();
    m_mode = next;
    ++m_stateRevision;

    // m_restarts was raised above, so "noreturn:1" catches the first restart. m_gone then makes
    // the device ignore whatever still arrives.
    int back = m_config.restartDelayMs;
    for (const SimFault &f : m_config.faults) {
        if (f.kind == SimFaultKind::NoReturn && f.n == m_restarts)
            back = -1;
    }
    if (back < 0)
        m_gone = true;
    out->push_back({ SimEvent::Leave, {}, back });
}

void SimDevice::applyOutcomes()
{
    // The header's version once the area's checksum was confirmed, nothing while it is only
    // partly programmed.
    for (const auto &[index, outcome] : m_outcomes)
        m_areas[std::size_t(index)].version = outcome.complete ? outcome.version : std::string();
    // Settled outcomes are removed, so a later restart cannot write them over versions again.
    m_outcomes.clear();
}

void SimDevice::powerOn()
{
    // First, because the choice of mode below looks at the versions this sets. An area left partly
    // programmed gets an empty version and so brings the device up in update mode.
    applyOutcomes();
    clearSession();
    // A report still owed from an update mode entry does not survive the power cut.
    m_entryPending = false;
    const bool whole = std::all_of(m_areas.begin(), m_areas.end(),
                                   [](const SimAreaVersion &a) { return !a.version.empty(); });
    m_mode = whole ? Mode::Normal : Mode::Update;
    ++m_stateRevision;
}

// Leaves out m_flash and m_outcomes on purpose: what was programmed, and how far, has to remain
// after the session.
void SimDevice::clearSession()
{
    m_header.reset();
    m_compound.clear();
    m_confirmed.clear();
    m_transfer = Transfer();
    m_programmed.clear();
}

// The first area of that name, or -1. Handlers that use the result as an index rely on
// checkHeaderArea having accepted the header.
int SimDevice::areaIndex(const std::string &name) const
{
    for (std::size_t i = 0; i < m_areas.size(); ++i) {
        if (SimAreaVersion::sameName(m_areas[i].name, name))
            return int(i);
    }
    return -1;
}

bool SimDevice::isDice(const std::string &areaName)
{
    return SimAreaVersion::sameName(areaName, "dice");
}

bool SimDevice::wholeAreaConfirmed(const std::string &areaName) const
{
    // Without a compound announcement the stay writes only the area of its one meta data.
    return std::all_of(m_compound.begin(), m_compound.end(), [&](const SimAreaHeader &h) {
        // Headers are told apart by their whole bytes, since several may carry the same area name.
        // With two MAIN headers announced and one confirmed the answer is false. With no
        // announcement the list is empty and the answer is true.
        return !SimAreaVersion::sameName(h.areaName, areaName) || m_confirmed.count(h.bytes) > 0;
    });
}

int SimDevice::operationMs(int perUnit, std::uint32_t length) const
{
    // Rounds up to started units: 4096 bytes are 1 unit, 4097 are 2, and 65536 are 16, which at 50
    // ms each take 800 ms.
    const std::uint32_t units = std::max<std::uint32_t>(1, (length + kTimeUnit - 1) / kTimeUnit);
    return perUnit * int(units);
}

void SimDevice::handleModelName(const Request &r, const SimFault *fault, std::vector<SimEvent> *out)
{
    std::uint8_t status = Ok;
    if (r.length != 0)
        status = Malformed;
    else if (fault && fault->refuses())
        status = Injected;
    ByteVector fields { status };
    // On failure the name is sent as 16 zeros, so the reply has the same length either way.
    putText(&fields, status == Ok ? m_config.modelName : std::string(), SimConfig::kModelNameWidth);
    send(out, SimWire::parameterReply({ 0x01 }, fields), 0, fault);

    // Back from the restart into update mode, the device first names itself and then reports
    // how the entry went.
    if (m_entryPending && status != Malformed) {
        // Cleared first, so the report goes out once. A malformed name request leaves it pending
        // for the next one, while a dropped name reply does not hold it back.
        m_entryPending = false;
        const SimFault *entryFault = m_entryFault ? &*m_entryFault : nullptr;
        send(out, SimWire::parameterReply({ 0x0A, 0x01 }, { m_entryStatus }), 0, entryFault);
    }
}

void SimDevice::handleVersions(const Request &r, const SimFault *fault, std::vector<SimEvent> *out)
{
    std::uint8_t status = Ok;
    if (r.length != 0)
        status = Malformed;
    else if (fault && fault->refuses())
        status = Injected;
    ByteVector fields { status };
    // A refused request is answered with the status alone, without any area fields.
    if (status == Ok) {
        for (const SimAreaVersion &a : m_areas) {
            putText(&fields, a.name, SimConfig::kTextWidth);
            putText(&fields, a.version, SimConfig::kTextWidth);
        }
    }
    send(out, SimWire::parameterReply({ 0x02 }, fields), 0, fault);
}

void SimDevice::handleUpdateModeEntry(const Request &r, const SimFault *fault, std::vector<SimEvent> *out)
{
    if (r.length != 0) {
        send(out, SimWire::parameterReply({ 0x0A, 0x01 }, { Malformed }), 0, fault);
        return;
    }
    // A refused entry still restarts the device, which then comes back in normal mode and
    // reports the failure where the success would have been.
    const bool refused = fault && fault->refuses();
    // No reply is sent at this point. The answer waits in the m_entry fields until the device,
    // back from its restart, is asked for its model name.
    leave(out, refused ? Mode::Normal : Mode::Update);
    m_entryPending = true;
    m_entryStatus = refused ? Injected : Ok;
    m_entryFault.reset();
    // Kept as a copy, because the fault belongs to this request but is applied to the report sent
    // later. The reset before it drops the fault of an earlier entry.
    if (fault)
        m_entryFault = *fault;
}

void SimDevice::handleRestart(const Request &r, std::vector<SimEvent> *out)
{
    // A restart has no reply to carry a status, so a malformed one is recorded and the device
    // stays.
    if (r.length != 0) {
        refuse("restart request with a payload");
        return;
    }
    leave(out, Mode::Normal);
    m_entryPending = false;
}

// Reads one packed header at *pos and moves *pos behind it on success alone, so that a caller can
// read headers back to back. Needs *pos <= end, as the remaining size is an unsigned difference.
bool SimDevice::takeHeader(const std::uint8_t *bytes, std::size_t end, std::size_t *pos, SimAreaHeader *header,
                           std::string *why) const
{
    ByteVector first;
    // Eight packed bytes hold seven plain ones, enough for the four of the length field. That
    // length tells how much to unpack in the second pass.
    if (end - *pos < 8 || !SimWire::unpack(bytes + *pos, 8, 7, &first)) {
        *why = "packed header too short or not 7-bit";
        return false;
    }
    const std::uint32_t length = SimAreaHeader::declaredLength(first.data(), first.size());
    // Bounds the length before it sets the size of the second unpacking; parse later compares it
    // with the sector table.
    if (length < SimAreaHeader::kFixedSize || length > 0xFFFF) {
        *why = "header length out of range";
        return false;
    }
    const std::size_t packed = SimWire::packedLength(length);
    ByteVector plain;
    if (end - *pos < packed || !SimWire::unpack(bytes + *pos, packed, length, &plain)) {
        *why = "packed header does not match its length";
        return false;
    }
    if (!SimAreaHeader::parse(plain, m_config.maxSectorLength, header, why))
        return false;
    *pos += packed;
    return true;
}

std::uint8_t SimDevice::checkHeaderArea(const SimAreaHeader &header) const
{
    return areaIndex(header.areaName) < 0 ? UnknownArea : Ok;
}

void SimDevice::handleMetaData(const Request &r, const SimFault *fault, std::vector<SimEvent> *out)
{
    std::uint8_t status = Ok;
    SimAreaHeader header;
    std::string why;
    std::size_t pos = 0;
    // pos != r.length turns away bytes left behind the one header. A message that is not intact is
    // not unpacked at all. Malformed input wins over an injected fault, which wins over the mode
    // and the area name.
    if (!r.intact || !takeHeader(r.payload, r.length, &pos, &header, &why) || pos != r.length)
        status = Malformed;
    else if (fault && fault->refuses())
        status = Injected;
    else if (m_mode != Mode::Update)
        status = WrongMode;
    else
        status = checkHeaderArea(header);

    // A compound announcement lists every header that may follow it.
    if (status == Ok && !m_compound.empty()
        && std::none_of(m_compound.begin(), m_compound.end(),
                        [&](const SimAreaHeader &h) { return h.bytes == header.bytes; }))
        status = OutOfSequence;

    // A new header starts its area from nothing: the running transfer and the list of programmed
    // sectors go, so the checksum needs each of its sectors programmed again. The compound list
    // and its confirmations stay.
    if (status == Ok) {
        m_header = std::move(header);
        m_transfer = Transfer();
        m_programmed.clear();
    }
    send(out, SimWire::bulkReply(0x02, { status }), 0, fault);
}

void SimDevice::handleCompoundMetaData(const Request &r, const SimFault *fault, std::vector<SimEvent> *out)
{
    std::uint8_t status = r.intact && r.length > 0 ? Ok : Malformed;
    std::vector<SimAreaHeader> headers;
    std::string why;
    // Each pass takes one header and moves pos on, until the payload is used up or a header fails.
    // As an empty payload was turned away above, Ok means at least one header.
    for (std::size_t pos = 0; status == Ok && pos < r.length;) {
        SimAreaHeader h;
        if (!takeHeader(r.payload, r.length, &pos, &h, &why))
            status = Malformed;
        else
            headers.push_back(std::move(h));
    }
    if (status == Ok && fault && fault->refuses())
        status = Injected;
    else if (status == Ok && m_mode != Mode::Update)
        status = WrongMode;
    // One unknown area refuses the whole announcement, before anything of it is stored.
    for (std::size_t i = 0; status == Ok && i < headers.size(); ++i)
        status = checkHeaderArea(headers[i]);

    if (status == Ok) {
        m_compound = std::move(headers);
        m_confirmed.clear();
        // Without a current header, sector announcements are out of sequence until one of the
        // announced headers arrives by itself.
        m_header.reset();
        m_transfer = Transfer();
        m_programmed.clear();
    }
    send(out, SimWire::bulkReply(0x04, { status }), 0, fault);
}

void SimDevice::handleAreaSetting(const Request &r, const SimFault *fault, std::vector<SimEvent> *out)
{
    std::uint8_t status = Ok;
    std::uint16_t number = 0;
    std::uint32_t length = 0;
    std::uint8_t checksum = 0;
    std::size_t pos = 0;
    // The order of the && terms is the order of the fields, as each call reads on from pos. Bytes
    // left over make the request malformed.
    const bool parsed = SimWire::takeField16(r.payload, r.length, &pos, &number)
        && SimWire::takeField32(r.payload, r.length, &pos, &length)
        && SimWire::takeField8(r.payload, r.length, &pos, &checksum) && pos == r.length;
    // Points into m_header, which does not change in this handler, so it is still valid when
    // copied into the transfer.
    const SimAreaHeader::Sector *sector = m_header ? m_header->sector(number) : nullptr;
    if (!parsed)
        status = Malformed;
    else if (fault && fault->refuses())
        status = Injected;
    else if (m_mode != Mode::Update)
        status = WrongMode;
    else if (!m_header)
        status = OutOfSequence;
    else if (!sector || sector->length != length || sector->checksum != checksum)
        status = NotInHeader;

    if (status == Ok) {
        // A new announcement discards whatever an earlier one received.
        m_transfer = Transfer();
        m_transfer.active = true;
        m_transfer.sector = *sector;
        m_transfer.blockSize = m_header->blockSize;
        // Rounds up for a shorter last block: 65536 bytes in blocks of 14329 give 79864 / 14329 =
        // 5 blocks. A matching sector is at least 1 byte long, so there is at least one.
        m_transfer.blockCount = (length + m_header->blockSize - 1) / m_header->blockSize;
        m_transfer.data.assign(length, 0);
        m_transfer.received.assign(m_transfer.blockCount, false);
    }
    // The number is echoed whatever the status.
    ByteVector fields { status };
    SimWire::putField16(&fields, number);
    send(out, SimWire::parameterReply({ 0x03 }, fields), 0, fault);
}

void SimDevice::handleBlock(const Request &r, const SimFault *fault, std::vector<SimEvent> *out)
{
    std::uint8_t status = Ok;
    std::uint16_t block = 0;
    std::size_t pos = 0;
    const bool parsed = r.intact && SimWire::takeField16(r.payload, r.length, &pos, &block);
    Transfer &t = m_transfer;
    ByteVector data;
    // Blocks count from 1, and the range is tested before the scan over the earlier ones, which
    // keeps that scan inside received. A block is taken once those before it are there, so one
    // already received may be sent again and replaces its data.
    if (!parsed)
        status = Malformed;
    else if (fault && fault->refuses())
        status = Injected;
    else if (m_mode != Mode::Update)
        status = WrongMode;
    else if (!t.active || block < 1 || block > t.blockCount
             || !std::all_of(t.received.begin(), t.received.begin() + (block - 1), [](bool b) { return b; }))
        status = OutOfSequence; // blocks come in order; the last one may come again
    else {
        // With 65536 bytes and blocks of 14329, block 5 starts at 57316 and must unpack to the
        // remaining 8220 bytes.
        const std::size_t offset = std::size_t(block - 1) * t.blockSize;
        const std::size_t expected = std::min<std::size_t>(t.blockSize, t.data.size() - offset);
        if (!SimWire::unpack(r.payload + pos, r.length - pos, expected, &data))
            status = Malformed;
        else {
            std::copy(data.begin(), data.end(), t.data.begin() + std::ptrdiff_t(offset));
            t.received[block - 1] = true;
            // Changed data needs a new area status before it can be programmed, and in a "dice"
            // area a new erase too.
            t.verified = false;
            t.erased = false;
        }
    }
    ByteVector fields { status };
    SimWire::putField16(&fields, block);
    send(out, SimWire::bulkReply(0x06, fields), 0, fault);

    // The status follows the block's own reply unasked. It hangs on the last block: if an earlier
    // one is sent again, the last has to be repeated as well before the data counts as verified.
    if (status == Ok && block == t.blockCount
        && std::all_of(t.received.begin(), t.received.end(), [](bool b) { return b; }))
        sendAreaStatus(out);
}

void SimDevice::sendAreaStatus(std::vector<SimEvent> *out)
{
    Transfer &t = m_transfer;
    // These reports are not requests, so they are counted here. This gives faults for command 8
    // their ordinals.
    const int ordinal = ++m_requests[eCmd_UpdateAreaStatus];
    const SimFault *fault = faultFor(eCmd_UpdateAreaStatus, ordinal);
    if (fault && fault->kind == SimFaultKind::Vanish) {
        m_gone = true;
        out->push_back({ SimEvent::Leave, {}, -1 });
        return;
    }
    // Sums the received bytes; the reply carries this computed value even when it does not match
    // the header's.
    const std::uint8_t computed = SimWire::checksum8(t.data.data(), t.data.size());
    std::uint8_t status = computed == t.sector.checksum ? Ok : Mismatch;
    if (fault && fault->refuses())
        status = Injected;
    // An injected failure also leaves the data unverified, so a later sector command is out of
    // sequence. A status that is merely dropped or delayed does not have this effect.
    t.verified = status == Ok;

    ByteVector fields { status };
    SimWire::putField16(&fields, t.sector.number);
    SimWire::putField32(&fields, std::uint32_t(t.data.size()));
    SimWire::putField8(&fields, computed);
    send(out, SimWire::parameterReply({ 0x04 }, fields), 0, fault);
}

void SimDevice::handleSectorCommand(const Request &r, const SimFault *fault, std::vector<SimEvent> *out)
{
    // The reply repeats the type byte the request came with: 05 for erase, 06 for update, 07 for
    // both in one.
    std::uint8_t type = 0x07;
    if (r.command == eCmd_SectorErase)
        type = 0x05;
    else if (r.command == eCmd_SectorUpdate)
        type = 0x06;

    std::uint8_t status = Ok;
    std::uint16_t number = 0;
    std::size_t pos = 0;
    const bool parsed = SimWire::takeField16(r.payload, r.length, &pos, &number) && pos == r.length;
    Transfer &t = m_transfer;
    const bool dice = m_header && isDice(m_header->areaName);
    // True for an empty list too, which is why the check below also asks for an active transfer.
    const bool complete = std::all_of(t.received.begin(), t.received.end(), [](bool b) { return b; });
    if (!parsed)
        status = Malformed;
    else if (fault && fault->refuses())
        status = Injected;
    else if (m_mode != Mode::Update)
        status = WrongMode;
    // Only whole, verified data is ever programmed; a "dice" area takes erase and program apart,
    // every other area the combined command.
    else if (!m_header || !t.active || t.sector.number != number || !complete || !t.verified
             || dice != (r.command != eCmd_SectorEraseAndUpdate)
             || (r.command == eCmd_SectorUpdate && !t.erased))
        status = OutOfSequence;

    int delayMs = 0;
    if (status == Ok) {
        const std::uint32_t length = t.sector.length;
        // Cannot be -1 here: the header was accepted with a known area name, and the names do not
        // change during a session.
        const int area = areaIndex(m_header->areaName);
        // From the first erase or write the area counts as unfinished. Its version goes at once,
        // so a power cut or restart before the checksum is confirmed finds it incomplete.
        m_outcomes[area] = SimState::AreaOutcome();
        m_areas[std::size_t(area)].version.clear();
        // A repeated write after a confirmed checksum makes that confirmation void.
        m_confirmed.erase(m_header->bytes);
        if (r.command == eCmd_SectorErase) {
            // Erased flash reads as FF. The sector also leaves the programmed set, so an erase
            // without the update after it fails the checksum step.
            m_flash[number].assign(length, 0xFF);
            m_programmed.erase(number);
            t.erased = true;
            delayMs = operationMs(m_config.eraseMs, length);
        } else {
            m_flash[number] = t.data;
            m_programmed.insert(number);
            // The combined command takes both times: 64 KB at 30 and 50 ms per unit need 480 + 800
            // = 1280 ms.
            delayMs = operationMs(m_config.programMs, length);
            if (r.command == eCmd_SectorEraseAndUpdate)
                delayMs += operationMs(m_config.eraseMs, length);
        }
        // Marks a change of what state() returns, like the increments at a restart and after a
        // confirmed checksum.
        ++m_stateRevision;
    }
    ByteVector fields { status };
    SimWire::putField16(&fields, number);
    send(out, SimWire::parameterReply({ type }, fields), delayMs, fault);
}

void SimDevice::handleChecksum(const Request &r, const SimFault *fault, std::vector<SimEvent> *out)
{
    std::uint8_t status = Ok;
    std::uint8_t expected = 0;
    // Starts behind the first payload byte, which must be 00; the expected checksum follows it as
    // the last field.
    std::size_t pos = 1;
    const bool parsed = r.length >= 1 && r.payload[0] == 0x00
        && SimWire::takeField8(r.payload, r.length, &pos, &expected) && pos == r.length;
    if (!parsed)
        status = Malformed;
    else if (fault && fault->refuses())
        status = Injected;
    else if (m_mode != Mode::Update)
        status = WrongMode;
    else if (!m_header
             || std::any_of(m_header->sectors.begin(), m_header->sectors.end(),
                            [&](const SimAreaHeader::Sector &s) { return !m_programmed.count(s.number); }))
        status = OutOfSequence; // every sector of the area must have been programmed
    else {
        // Adds up what is in flash, not the transfer buffer, which holds just the sector announced
        // last. The check above has made sure that each sector was programmed.
        unsigned sum = 0;
        for (const SimAreaHeader::Sector &s : m_header->sectors) {
            for (std::uint8_t b : m_flash[s.number])
                sum += b;
        }
        // The value that completes the sum to 0 modulo 256: a sum of 0x1234 gives 0x100 - 0x34 =
        // 0xCC. The outer mask turns the 0x100 of a zero low byte into 0.
        const auto computed = static_cast<std::uint8_t>((0x100 - (sum & 0xFF)) & 0xFF);
        if (computed != expected)
            status = Mismatch;
    }
    if (status == Ok) {
        // Has to come before wholeAreaConfirmed, which counts this header among the confirmed
        // ones.
        m_confirmed.insert(m_header->bytes);
        // Another area of the same name still to be written keeps the name's version empty.
        SimState::AreaOutcome outcome;
        if (wholeAreaConfirmed(m_header->areaName))
            outcome = { true, m_header->version };
        // The version waits here and reaches m_areas at the next restart or power-on, so until
        // then a versions request still shows the area without one.
        m_outcomes[areaIndex(m_header->areaName)] = outcome;
        ++m_stateRevision;
    }
    send(out, SimWire::parameterReply({ 0x09 }, { status }), 0, fault);
}
