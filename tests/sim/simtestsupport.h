/*
 * Builds the requests, area images and byte strings that the simulator tests feed to a device.
 * RequestBuilder is the target of the updater's own message classes: a request method clears the
 * last message, lets ParameterChange or BulkDump send, and returns what sendMessage() caught.
 * TestArea makes the sector data first, then the sector checksums, then the header that lists
 * them, so that the three agree until a test bends one.
 */
#pragma once

#include "messages/bulkdump.h"
#include "messages/bytevector.h"
#include "messages/commandid.h"
#include "messages/messagetarget.h"
#include "messages/parameterchange.h"
#include "messages/sevenbit.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Requests built the way the updater builds them: through its own message classes.
class RequestBuilder : public MessageTarget
{
public:
    // Called by m_pc and m_bd from within request(). It keeps the message and reports the send as
    // done.
    bool sendMessage(const ByteVector &message) override
    {
        m_last = message;
        return true;
    }
    void onReply(int, const std::uint8_t *, int) override {}

    ByteVector parameter(int command, const ByteVector *payload = nullptr)
    {
        // Cleared first, so that a request that sends nothing comes back empty instead of as the
        // message before it.
        m_last.clear();
        m_pc.request(command, payload);
        return m_last;
    }
    ByteVector bulk(int command, const ByteVector &payload)
    {
        m_last.clear();
        m_bd.request(command, payload);
        return m_last;
    }

    ByteVector modelName() { return parameter(eCmd_ModelName); }
    ByteVector versions() { return parameter(eCmd_VersionNumber); }
    ByteVector updateModeEntry() { return parameter(eCmd_UpdateModeEntry); }
    ByteVector restart() { return parameter(eCmd_Restart); }

    ByteVector metaData(const ByteVector &header)
    {
        ByteVector payload { 0x01 };
        appendPacked(header.data(), int(header.size()), &payload);
        return bulk(eCmd_MetaDataTransmit, payload);
    }
    // Each header goes through appendPacked() by itself after the one leading 0x03; the joined
    // headers are not packed as one run.
    ByteVector compound(const std::vector<ByteVector> &headers)
    {
        ByteVector payload { 0x03 };
        for (const ByteVector &h : headers)
            appendPacked(h.data(), int(h.size()), &payload);
        return bulk(eCmd_CompoundMetaDataTransmit, payload);
    }
    // Number, length and checksum go out in this order as 7-bit fields of three, five and two
    // bytes: 0x50, 4096 and 0x74 give 00 00 50, 00 00 00 20 00 and 00 74.
    ByteVector areaSetting(std::uint16_t number, std::uint32_t length, std::uint8_t checksum)
    {
        ByteVector payload;
        appendField16(&payload, number);
        appendField32(&payload, length);
        appendField8(&payload, checksum);
        return parameter(eCmd_UpdateAreaSetting, &payload);
    }
    ByteVector block(int number, const std::uint8_t *data, int length)
    {
        ByteVector payload { 0x05 };
        appendField16(&payload, static_cast<std::uint16_t>(number));
        appendPacked(data, length, &payload);
        return bulk(eCmd_UpdateDataTransmit, payload);
    }
    ByteVector sector(int command, std::uint16_t number)
    {
        ByteVector payload;
        appendField16(&payload, number);
        return parameter(command, &payload);
    }
    ByteVector checksum(std::uint8_t sum)
    {
        ByteVector payload { 0x00 };
        appendField8(&payload, sum);
        return parameter(eCmd_ChecksumNotify, &payload);
    }

private:
    ParameterChange m_pc { this };
    BulkDump m_bd { this };
    ByteVector m_last;
};

// One area as an image would carry it: the header the device receives and the sectors' data.
struct TestArea
{
    struct Sector
    {
        std::uint16_t number;
        ByteVector data;
        std::uint8_t checksum;
    };

    ByteVector header;
    std::uint32_t blockSize = 256;
    std::vector<Sector> sectors;

    // The negated byte sum, so that data and checksum add up to 0 modulo 256. Data 01 02 gives
    // 0xFD; the outer mask turns the 0x100 of a zero sum, or of no data, into 0.
    static std::uint8_t checksumOf(const ByteVector &data)
    {
        unsigned sum = 0;
        for (std::uint8_t b : data)
            sum += b;
        return static_cast<std::uint8_t>((0x100 - (sum & 0xFF)) & 0xFF);
    }

    // One checksum over the data of all sectors in list order, the value to send once the whole
    // area is programmed.
    std::uint8_t areaChecksum() const
    {
        ByteVector all;
        for (const Sector &s : sectors)
            all.insert(all.end(), s.data.begin(), s.data.end());
        return checksumOf(all);
    }

    // Sector data from a simple generator, so that every sector differs and uses all 8 bits.
    static TestArea make(const std::string &areaName, const std::string &version, std::uint32_t blockSize,
                         const std::vector<std::pair<std::uint16_t, std::uint32_t>> &sectors, std::uint32_t seed = 1)
    {
        TestArea a;
        a.blockSize = blockSize;
        // One generator state runs through all the sectors, so a sector's bytes depend on the seed
        // and on the lengths before it. The same arguments give the same area again.
        std::uint32_t state = seed;
        for (const auto &[number, length] : sectors) {
            Sector s { number, ByteVector(length), 0 };
            for (std::uint8_t &b : s.data) {
                // Unsigned 32-bit arithmetic wraps by definition. The byte comes from bits 16 to
                // 23, because the low bits of such a generator repeat after short periods.
                state = state * 1103515245u + 12345u;
                b = static_cast<std::uint8_t>(state >> 16);
            }
            s.checksum = checksumOf(s.data);
            a.sectors.push_back(s);
        }
        // Last, because buildHeader() reads the finished sectors: their count, lengths and
        // checksums.
        a.header = a.buildHeader(areaName, version);
        return a;
    }

    // 84 fixed bytes, then 16 per sector, with numbers stored low byte first: two sectors give 116
    // bytes. The vector starts as zeros, so what is not written stays 0 and short texts are padded
    // with 0.
    ByteVector buildHeader(const std::string &areaName, const std::string &version) const
    {
        ByteVector h(84 + 16 * sectors.size(), 0);
        auto put32 = [&h](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i)
                h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        auto put16 = [&h](std::size_t at, std::uint16_t v) {
            h[at] = static_cast<std::uint8_t>(v);
            h[at + 1] = static_cast<std::uint8_t>(v >> 8);
        };
        auto putText = [&h](std::size_t at, const std::string &t, std::size_t width) {
            for (std::size_t i = 0; i < width && i < t.size(); ++i)
                h[at + i] = static_cast<std::uint8_t>(t[i]);
        };
        std::uint32_t dataLength = 0;
        for (const Sector &s : sectors)
            dataLength += std::uint32_t(s.data.size());
        put32(0, std::uint32_t(h.size()));
        put32(4, dataLength);
        putText(8, "KT48xvLQ", 16);
        putText(24, areaName, 8);
        put32(68, blockSize);
        putText(72, version, 8);
        put16(80, static_cast<std::uint16_t>(sectors.size()));
        put16(82, 200);
        for (std::size_t i = 0; i < sectors.size(); ++i) {
            // In an entry the number is at 0, the length at 8 and the checksum in the last byte:
            // the first sector's checksum is header byte 84 + 15 = 99.
            const std::size_t e = 84 + 16 * i;
            put16(e, sectors[i].number);
            put16(e + 4, 100);
            put16(e + 6, 100);
            put32(e + 8, std::uint32_t(sectors[i].data.size()));
            h[e + 15] = sectors[i].checksum;
        }
        return h;
    }
};

// Characters that are not hex digits are skipped, even between the two digits of a byte, and an
// odd last digit is dropped: "F0 4" gives the one byte F0.
inline ByteVector fromHex(const char *text)
{
    ByteVector bytes;
    unsigned value = 0;
    int digits = 0;
    for (const char *p = text; *p; ++p) {
        const char c = *p;
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        if (d < 0)
            continue;
        value = value << 4 | unsigned(d);
        if (++digits == 2) {
            bytes.push_back(static_cast<std::uint8_t>(value));
            value = 0;
            digits = 0;
        }
    }
    return bytes;
}

inline ByteVector textField(const std::string &text, std::size_t width)
{
    ByteVector b(width, 0);
    for (std::size_t i = 0; i < width && i < text.size(); ++i)
        b[i] = static_cast<std::uint8_t>(text[i]);
    return b;
}

inline ByteVector concat(std::initializer_list<ByteVector> parts)
{
    ByteVector all;
    for (const ByteVector &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}
