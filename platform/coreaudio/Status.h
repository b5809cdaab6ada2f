#pragma once

#include <cstdint>
#include <string>

namespace platform::coreaudio {

// The platform's status values (HRESULT numbering), so that "hr=0x..." texts are the
// same on every platform. Negative values are failures.
using Status = std::int32_t;

constexpr Status ToStatus(std::uint32_t value) { return static_cast<Status>(value); }

constexpr Status kOk = 0;
constexpr Status kFalse = 1;  // success, "nothing done"
constexpr Status kNotImplemented = ToStatus(0x80004001);
constexpr Status kNoInterface = ToStatus(0x80004002);
constexpr Status kPointer = ToStatus(0x80004003);
constexpr Status kFail = ToStatus(0x80004005);
constexpr Status kOutOfMemory = ToStatus(0x8007000E);
constexpr Status kInvalidArg = ToStatus(0x80070057);
constexpr Status kNotFound = ToStatus(0x80070490);
constexpr Status kInvalidState = ToStatus(0x8007139F);
constexpr Status kNotInitialized = ToStatus(0x800401F0);  // the thread has not initialised COM
constexpr Status kChangedMode = ToStatus(0x80010106);     // the thread is already in another apartment

constexpr Status kAudClntNotInitialized = ToStatus(0x88890001);
constexpr Status kAudClntAlreadyInitialized = ToStatus(0x88890002);
constexpr Status kAudClntWrongEndpointType = ToStatus(0x88890003);
constexpr Status kAudClntDeviceInvalidated = ToStatus(0x88890004);
constexpr Status kAudClntNotStopped = ToStatus(0x88890005);
constexpr Status kAudClntBufferTooLarge = ToStatus(0x88890006);
constexpr Status kAudClntOutOfOrder = ToStatus(0x88890007);
constexpr Status kAudClntUnsupportedFormat = ToStatus(0x88890008);
constexpr Status kAudClntInvalidSize = ToStatus(0x88890009);
constexpr Status kAudClntDeviceInUse = ToStatus(0x8889000A);
constexpr Status kAudClntExclusiveModeNotAllowed = ToStatus(0x8889000E);
constexpr Status kAudClntEventHandleNotExpected = ToStatus(0x88890014);
constexpr Status kAudClntBufferSizeNotAligned = ToStatus(0x88890019);
constexpr Status kAudClntEventHandleNotSet = ToStatus(0x8889001D);
constexpr Status kAudClntInvalidDevicePeriod = ToStatus(0x88890020);
constexpr Status kAudClntRawModeUnsupported = ToStatus(0x88890027);
constexpr Status kAudClntBufferEmpty = ToStatus(0x08890001);  // success: no capture packet
constexpr Status kWorkQueueShutdown = ToStatus(0xC00D3E85);
constexpr Status kWorkItemNotFound = ToStatus(0xC00D36D5);

constexpr bool Succeeded(Status status) { return status >= 0; }
constexpr bool Failed(Status status) { return status < 0; }

// Lower-case hexadecimal without leading zeros ("88890019").
std::string StatusHex(Status status);

}  // namespace platform::coreaudio
