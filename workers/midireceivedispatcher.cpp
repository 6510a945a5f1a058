/*
 * Owns one parameter-change and one bulk-dump parser, both built on the same owner, and leaves the
 * choice between them to routeReply().
 */
#include "midireceivedispatcher.h"

#include "messages/bulkdump.h"
#include "messages/parameterchange.h"
#include "messages/replyrouting.h"

#include <new>

MidiReceiveDispatcher::MidiReceiveDispatcher(MessageTarget *owner)
    : m_parameterChange(new (std::nothrow) ParameterChange(owner))
    , m_bulkDump(new (std::nothrow) BulkDump(owner))
{
}

MidiReceiveDispatcher::~MidiReceiveDispatcher()
{
    delete m_bulkDump;
    delete m_parameterChange;
}

bool MidiReceiveDispatcher::route(const std::uint8_t *data, int length)
{
    // A parser whose allocation failed is passed on as null.
    return routeReply(m_parameterChange, m_bulkDump, data, length);
}
