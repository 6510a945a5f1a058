// The receive path on arbitrary byte streams: the receive worker's cutting into messages, their
// classification, the command manager's reply handling with every reply decoder, and the version
// parser on the versions a reply carries.
//
// Input: one byte that picks the block sizes, then the stream. The stream is delivered twice, as
// one block and cut into blocks, each time to a fresh receiver and engine.

#include "fuzzsupport.h"

#include "engine/commandmanager.h"
#include "engine/notifyevent.h"
#include "messages/commandid.h"
#include "workers/midireceivethread.h"

#include <QCoreApplication>

#include <algorithm>
#include <vector>

namespace {

// True only on the fuzzing thread while it drains: the receiver's own worker then finds nothing
// to do, and every message is routed on this thread, within the input that brought it.
thread_local bool t_draining = false;

class InlineReceiver : public MidiReceiveThread
{
public:
    using MidiReceiveThread::MidiReceiveThread;
    ~InlineReceiver() override { stop(); }

    // What the driver's thread and then the worker do with one block.
    void deliver(const std::uint8_t *data, std::size_t length)
    {
        onBytes(data, int(length));
        t_draining = true;
        process();
        t_draining = false;
        FUZZ_CHECK(queuedMessageCount() == 0);
    }

protected:
    void process() override
    {
        if (t_draining)
            MidiReceiveThread::process();
    }
};

struct Reply
{
    int commandId;
    std::vector<std::uint8_t> bytes;
    bool operator==(const Reply &other) const { return commandId == other.commandId && bytes == other.bytes; }
};

// The real engine, watched from both sides of its reply hand-over.
class WatchedEngine : public CommandManager
{
public:
    void onReply(int commandId, const std::uint8_t *bytes, int length) override
    {
        // Only whole messages of the device's families reach the engine.
        FUZZ_CHECK(bytes && length >= 8 && length <= MidiReceiveThread::kMaxMessageLength);
        FUZZ_CHECK(bytes[0] == 0xF0 && bytes[1] == 0x43 && bytes[length - 1] == 0xF7);
        for (int i = 0; i < length - 1; ++i)
            FUZZ_CHECK(bytes[i] != 0xF7);
        replies.push_back({commandId, std::vector<std::uint8_t>(bytes, bytes + length)});

        CommandManager::onReply(commandId, bytes, length);
        if (commandId == eCmd_VersionNumber)
            checkVersions(length);
    }

    std::vector<Reply> replies;
    std::vector<int> notified;

protected:
    void customEvent(QEvent *event) override
    {
        if (event->type() == QEvent::User)
            notified.push_back(static_cast<NotifyEvent *>(event)->reqId);
        CommandManager::customEvent(event);
    }

private:
    void checkVersions(int length)
    {
        // Only a reply of whole entries is read; any other length keeps none.
        const QList<DeviceAreaVersion> versions = deviceAreaVersions();
        FUZZ_CHECK(versions.size() == (length >= 10 && (length - 10) % 16 == 0 ? (length - 10) / 16 : 0));
        for (const DeviceAreaVersion &entry : versions) {
            FUZZ_CHECK(entry.name.size() <= 8 && entry.version.size() <= 8);
            int major = -100, minor = -100;
            if (parseVersion(entry.version, &major, &minor)) {
                // Digits only, each number whole; an 8-byte text holds at most seven digits.
                FUZZ_CHECK(major >= 0 && major <= 9999999 && minor >= 0 && minor <= 9999999);
            } else {
                FUZZ_CHECK(major == -100 && minor == -100);
            }
        }
    }
};

// Every message routed to the engine, with the stream delivered in the given blocks.
std::vector<Reply> receive(const std::vector<std::uint8_t> &stream, FuzzSupport::Cuts *cuts, bool *overflowed)
{
    WatchedEngine engine;
    InlineReceiver receiver(&engine);
    if (!cuts) {
        // The worker drains at every block; one block that fills the queue drops the rest.
        receiver.onBytes(stream.data(), int(stream.size()));
        *overflowed = receiver.queuedMessageCount() >= MidiReceiveThread::kMaxQueuedMessages;
        receiver.deliver(stream.data(), 0);
    } else {
        std::size_t offset = 0;
        while (offset < stream.size()) {
            const std::size_t length = std::min(cuts->next(), stream.size() - offset);
            receiver.deliver(stream.data() + offset, length);
            offset += length;
        }
    }
    QCoreApplication::sendPostedEvents(&engine, QEvent::User);

    std::vector<int> expected;
    for (const Reply &reply : engine.replies)
        expected.push_back(reply.commandId);
    FUZZ_CHECK(engine.notified == expected);
    return engine.replies;
}

// Whether each F0 comes outside a message. A message whose F7 was lost is joined with whatever
// follows it in the next block, so only such streams read the same however they are cut.
bool eachStartOutsideAMessage(const std::vector<std::uint8_t> &stream)
{
    bool open = false;
    for (std::uint8_t b : stream) {
        if (b == 0xF0) {
            if (open)
                return false;
            open = true;
        } else if (b == 0xF7) {
            open = false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static int argc = 1;
    static char name[] = "fuzz_receive";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    FuzzSupport::silenceQtMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *input, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::vector<std::uint8_t> stream(input + 1, input + size);

    bool overflowed = false;
    const std::vector<Reply> whole = receive(stream, nullptr, &overflowed);
    FuzzSupport::Cuts cuts(input[0]);
    const std::vector<Reply> cut = receive(stream, &cuts, nullptr);
    if (!overflowed && eachStartOutsideAMessage(stream))
        FUZZ_CHECK(whole == cut);
    return 0;
}
