// USB-MIDI event packets: the decoder on arbitrary packets, and the encoder on arbitrary streams
// and on streams of whole messages, where decoding what it made must give the stream back.
//
// Input: one byte that picks how the stream is cut into encoder calls (bit 7: make whole messages
// of the stream first), then the bytes.

#include "fuzzsupport.h"

#include "usb/usbmidiframing.h"

#include <algorithm>
#include <vector>

namespace {

// Whole messages from arbitrary bytes: every run between two F7 becomes F0 run F7, without the
// F0 and F7 bytes inside it. Bytes from 0x80 up other than those two stay message bytes.
ByteVector wholeMessages(const std::uint8_t *bytes, std::size_t size)
{
    ByteVector stream;
    bool open = false;
    for (std::size_t i = 0; i < size; ++i) {
        if (!open) {
            stream.push_back(0xF0);
            open = true;
        }
        if (bytes[i] == 0xF7) {
            stream.push_back(0xF7);
            open = false;
        } else if (bytes[i] != 0xF0) {
            stream.push_back(bytes[i]);
        }
    }
    if (open)
        stream.push_back(0xF7);
    return stream;
}

bool isSubsequence(const ByteVector &part, const ByteVector &whole)
{
    std::size_t j = 0;
    for (std::size_t i = 0; i < whole.size() && j < part.size(); ++i) {
        if (whole[i] == part[j])
            ++j;
    }
    return j == part.size();
}

void checkPackets(const ByteVector &packets)
{
    FUZZ_CHECK(packets.size() % UsbMidi::kPacketSize == 0);
    for (std::size_t p = 0; p < packets.size(); p += UsbMidi::kPacketSize) {
        const std::uint8_t cin = packets[p];
        std::size_t used = 0;
        switch (cin) {
        case UsbMidi::kCinSysExContinue:
        case UsbMidi::kCinSysExEnd3:
            used = 3;
            break;
        case UsbMidi::kCinSysExEnd2:
            used = 2;
            break;
        case UsbMidi::kCinSysExEnd1:
        case UsbMidi::kCinSingleByte:
            used = 1;
            break;
        default:
            FUZZ_CHECK(!"cable 0 and a known code index");
        }
        for (std::size_t i = used; i < 3; ++i)
            FUZZ_CHECK(packets[p + 1 + i] == 0);
        // An end packet ends on F7, and nothing else does.
        const bool end = cin == UsbMidi::kCinSysExEnd1 || cin == UsbMidi::kCinSysExEnd2 || cin == UsbMidi::kCinSysExEnd3;
        FUZZ_CHECK(end == (packets[p + used] == 0xF7 && cin != UsbMidi::kCinSingleByte));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *input, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t mode = input[0];
    const std::uint8_t *bytes = input + 1;
    const std::size_t length = size - 1;

    // Decoding: at most three bytes a packet, the same whether the packets come at once or in
    // two transfers split at a packet boundary.
    ByteVector decoded;
    UsbMidi::decodePackets(bytes, length, &decoded);
    FUZZ_CHECK(decoded.size() <= length / UsbMidi::kPacketSize * 3);
    const std::size_t split = (length / UsbMidi::kPacketSize) / 2 * UsbMidi::kPacketSize;
    ByteVector halves;
    UsbMidi::decodePackets(bytes, split, &halves);
    UsbMidi::decodePackets(bytes + split, length - split, &halves);
    FUZZ_CHECK(halves == decoded);

    // Encoding, whole or in pieces: the pieces give exactly the packets of one call.
    const ByteVector stream = mode & 0x80 ? wholeMessages(bytes, length) : ByteVector(bytes, bytes + length);
    ByteVector once;
    UsbMidi::PacketEncoder encoder;
    encoder.encode(stream.data(), stream.size(), &once);
    const std::size_t pendingOnce = encoder.pending();
    FUZZ_CHECK(pendingOnce <= 2);
    checkPackets(once);

    ByteVector pieces;
    UsbMidi::PacketEncoder piecewise;
    FuzzSupport::Cuts cuts(mode);
    for (std::size_t offset = 0; offset < stream.size();) {
        const std::size_t n = std::min(cuts.next(), stream.size() - offset);
        piecewise.encode(stream.data() + offset, n, &pieces);
        FUZZ_CHECK(piecewise.pending() <= 2);
        offset += n;
    }
    FUZZ_CHECK(pieces == once && piecewise.pending() == pendingOnce);

    // What comes back is always a part of the stream in its order; for whole messages, all of it.
    ByteVector back;
    UsbMidi::decodePackets(once.data(), once.size(), &back);
    FUZZ_CHECK(isSubsequence(back, stream));
    if (mode & 0x80) {
        FUZZ_CHECK(back == stream);
        FUZZ_CHECK(pendingOnce == 0);
    }

    // After a reset the encoder starts outside any message again.
    encoder.reset();
    FUZZ_CHECK(encoder.pending() == 0);
    ByteVector single;
    const std::uint8_t loose = 0x42;
    encoder.encode(&loose, 1, &single);
    FUZZ_CHECK((single == ByteVector { UsbMidi::kCinSingleByte, 0x42, 0, 0 }));
    return 0;
}
