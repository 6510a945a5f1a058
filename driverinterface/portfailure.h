#pragma once

#include "platform/com.h"

// Why a device's port could not be opened, in a small set that every driver maps its own errors
// to, so that a person is told the same cause whatever reaches the device.
enum class PortFailure { None, NoPermission, InUse, Gone, NoUsableInterface, MidiPortInUse, Other };

namespace PortFailures {

// The result a driver gives for each cause.
constexpr HRESULT kNoPermission = E_ACCESSDENIED;
constexpr HRESULT kInUse = HRESULT_FROM_WIN32(ERROR_BUSY);
constexpr HRESULT kGone = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
// A device none of whose interfaces is a port: our own code, with the customer bit set so that it
// meets no system one.
constexpr HRESULT kNoUsableInterface = static_cast<HRESULT>(0xA0040001u);
// Another program has the device's MIDI port open, through the system's sound driver: the device
// is free to claim, but taking it would cut that program off.
constexpr HRESULT kMidiPortInUse = static_cast<HRESULT>(0xA0040002u);

constexpr PortFailure causeOf(HRESULT result)
{
    switch (result) {
    case S_OK:
        return PortFailure::None;
    case kNoPermission:
        return PortFailure::NoPermission;
    case kInUse:
        return PortFailure::InUse;
    case kGone:
        return PortFailure::Gone;
    case kNoUsableInterface:
        return PortFailure::NoUsableInterface;
    case kMidiPortInUse:
        return PortFailure::MidiPortInUse;
    default:
        return PortFailure::Other;
    }
}

} // namespace PortFailures
