/*
 * Lets ordinary C++ virtual calls reach the right vtable slots of Windows Runtime objects. Every
 * struct is abstract and holds no data; its kIid names the interface in queries, and the class
 * names at the end select what to activate. The usual path runs from a class name to a factory or
 * statics interface, then to an object or an asynchronous operation whose GetResults gives the
 * object. Methods report failure by HRESULT and return values through pointer parameters, and an
 * interface pointer returned that way carries a reference the receiver must release.
 */
#pragma once

// The Windows Runtime interfaces the AudioGraph adapter calls, declared by hand at the ABI
// level: mingw-w64 ships no headers for Windows.Media.Audio, Windows.Media.MediaProperties,
// Windows.Media.Devices or Windows.Devices.Enumeration. Only the interfaces used are here,
// each with its interface id and its complete method order (a slot we never call is still
// declared, so every later slot lands where the runtime put it).
//
// Where the layouts come from:
// - Windows.Media.Audio, Windows.Media (AudioFrame, AudioBuffer), Windows.Media.MediaProperties,
//   IDeviceInformationStatics and IMemoryBufferByteAccess: the generated bindings of the
//   `windows` Rust crate (microsoft/windows-rs, crates/libs/windows/src/Windows/Media/Audio/mod.rs,
//   Media/mod.rs, Media/MediaProperties/mod.rs, Devices/Enumeration/mod.rs,
//   Win32/System/WinRT/mod.rs), whose vtable structs list every slot in order.
// - Windows.Foundation (IClosable, IMemoryBuffer, IMemoryBufferReference, IAsyncOperation,
//   TypedEventHandler, IVectorView), IMediaDeviceStatics and IDeviceInformation: Wine's IDL
//   (Debian libwine-dev, /usr/include/wine/wine/windows/*.idl), cross-checked with the crate.
// - The ids of generic instantiations are computed from their type signatures; the values
//   here are widl 8.0's. scripts/windows/check-winrt-ids.sh recompiles
//   scripts/windows/winrt-ids.idl with widl and asserts at compile time that every id below
//   equals widl's.
//
// Enumerations cross the ABI as 32-bit integers; `boolean` is one byte.

#include <windows.h>

#include <asyncinfo.h>
#include <eventtoken.h>
#include <hstring.h>
#include <inspectable.h>

#include <cstdint>

namespace platform::win32::abi {

// Supplies the return type and calling convention shared by all the slots; the parameter list and
// the = 0 follow at each use. On 32-bit x86 the convention decides who cleans the stack, so a
// method declared without it would corrupt the caller's stack. Each use adds one vtable slot, so a
// struct here must not gain a virtual destructor or helper.
#define TARVIO_ABI_METHOD(name) virtual HRESULT STDMETHODCALLTYPE name

// ---------------------------------------------------------------- Windows.Foundation

struct IClosable : ::IInspectable {
  // A static member takes no room in the object or the vtable, so the id can sit inside the
  // interface without changing its layout.
  static constexpr GUID kIid{0x30d5a829, 0x7fa4, 0x4026, {0x83, 0xbb, 0xd7, 0x5b, 0xae, 0x4e, 0xa9, 0x9e}};
  // Slot 6, counting from 0: IUnknown fills slots 0 to 2 and IInspectable 3 to 5. The first method
  // of the other IInspectable-based structs lands there as well.
  TARVIO_ABI_METHOD(Close)() = 0;
};

struct IMemoryBufferReference : ::IInspectable {
  static constexpr GUID kIid{0xfbc4dd29, 0x245b, 0x11e4, {0xaf, 0x98, 0x68, 0x94, 0x23, 0x26, 0x0c, 0xf8}};
  TARVIO_ABI_METHOD(get_Capacity)(UINT32* value) = 0;
  // The handler is typed as plain IUnknown, which has the same pointer size as the delegate's own
  // type, so the call keeps its shape. The object passed must still implement the real delegate
  // interface.
  TARVIO_ABI_METHOD(add_Closed)(::IUnknown* handler, EventRegistrationToken* cookie) = 0;
  TARVIO_ABI_METHOD(remove_Closed)(EventRegistrationToken cookie) = 0;
};

// One step on the way to a frame's samples: lock the frame, query the audio buffer for this
// interface, create a reference, then query that for IMemoryBufferByteAccess.
struct IMemoryBuffer : ::IInspectable {
  static constexpr GUID kIid{0xfbc4dd2a, 0x245b, 0x11e4, {0xaf, 0x98, 0x68, 0x94, 0x23, 0x26, 0x0c, 0xf8}};
  TARVIO_ABI_METHOD(CreateReference)(IMemoryBufferReference** reference) = 0;
};

// Classic COM, not WinRT: the raw bytes behind a memory buffer reference.
struct IMemoryBufferByteAccess : ::IUnknown {
  static constexpr GUID kIid{0x5b0d3235, 0x4dba, 0x4d44, {0x86, 0x5e, 0x8f, 0x1d, 0x0e, 0x4f, 0xd0, 0x4d}};
  // Slot 3, since only IUnknown's three methods come before it. The byte pointer is not counted:
  // it is usable only while the memory buffer reference stays open. The capacity is in bytes.
  TARVIO_ABI_METHOD(GetBuffer)(BYTE** value, UINT32* capacity) = 0;
};

// IAsyncOperation<T>: Completed (put, get), GetResults. Each instantiation below adds its id.
template <class TResult>
struct IAsyncOperationOf : ::IInspectable {
  // Status, error code and cancellation belong to IAsyncInfo, which is reached by a query and not
  // by inheritance; adding it as a base would shift these slots. A completion handler can be set
  // only once per operation, and it is still called if the operation has already finished.
  TARVIO_ABI_METHOD(put_Completed)(::IUnknown* handler) = 0;
  TARVIO_ABI_METHOD(get_Completed)(::IUnknown** handler) = 0;
  // Valid only after the operation has completed; calling it earlier returns a failure code
  // instead of waiting.
  TARVIO_ABI_METHOD(GetResults)(TResult** results) = 0;
};

// TypedEventHandler<TSender, TArgs>: a delegate, so IUnknown-based, with one Invoke slot.
template <class TSender, class TArgs>
struct ITypedEventHandlerOf : ::IUnknown {
  // Slot 3, directly after IUnknown, because delegates do not derive from IInspectable. Sender and
  // args are borrowed for the length of the call, so a handler that keeps either must add a
  // reference.
  TARVIO_ABI_METHOD(Invoke)(TSender* sender, TArgs* args) = 0;
};

// IVectorView<T>: GetAt, Size, IndexOf, GetMany.
template <class T>
struct IVectorViewOf : ::IInspectable {
  // T** fits elements that are interface pointers; a view of plain values or strings would need
  // another signature. An index at or beyond the size fails with an error code.
  TARVIO_ABI_METHOD(GetAt)(UINT32 index, T** value) = 0;
  TARVIO_ABI_METHOD(get_Size)(UINT32* value) = 0;
  // The index means something only when found is nonzero. The global qualifier picks the one-byte
  // Windows type, not C++ bool.
  TARVIO_ABI_METHOD(IndexOf)(T* element, UINT32* index, ::boolean* found) = 0;
  // The caller supplies an array with room for capacity pointers, and count receives how many were
  // written. In a view of 10 elements, starting at 8 with room for 4 gives a count of 2.
  TARVIO_ABI_METHOD(GetMany)(UINT32 startIndex, UINT32 capacity, T** items, UINT32* count) = 0;
};

// ---------------------------------------------------------------- Windows.Devices.Enumeration

struct IDeviceInformation : ::IInspectable {
  static constexpr GUID kIid{0xaba0fb95, 0x4398, 0x489d, {0x8e, 0x44, 0xe6, 0x13, 0x09, 0x27, 0x01, 0x1f}};
  // The caller owns the returned string and must delete it. The id is the lasting key of a device:
  // CreateFromIdAsync turns it back into an object, while the name is only for display.
  TARVIO_ABI_METHOD(get_Id)(HSTRING* value) = 0;
  TARVIO_ABI_METHOD(get_Name)(HSTRING* value) = 0;
  TARVIO_ABI_METHOD(get_IsEnabled)(::boolean* value) = 0;
  TARVIO_ABI_METHOD(get_IsDefault)(::boolean* value) = 0;
  // Results whose interface is not declared here are typed as IInspectable. They can still be
  // released, or queried once the wanted interface has been declared.
  TARVIO_ABI_METHOD(get_EnclosureLocation)(::IInspectable** value) = 0;
  TARVIO_ABI_METHOD(get_Properties)(::IInspectable** value) = 0;
  TARVIO_ABI_METHOD(Update)(::IInspectable* info) = 0;
  TARVIO_ABI_METHOD(GetThumbnailAsync)(::IInspectable** operation) = 0;
  TARVIO_ABI_METHOD(GetGlyphThumbnailAsync)(::IInspectable** operation) = 0;
};

// DeviceInformationCollection's default interface.
struct IVectorView_DeviceInformation : IVectorViewOf<IDeviceInformation> {
  // The slots come unchanged from the template, and only the id is added. Each combination of a
  // generic interface and its type arguments has an id of its own, so this one must not be reused
  // for another element type.
  static constexpr GUID kIid{0xe170688f, 0x3495, 0x5bf6, {0xaa, 0xb5, 0x9c, 0xac, 0x17, 0xe0, 0xf1, 0x0f}};
};
// A runtime class crosses the ABI as its default interface, so GetResults delivers the vector view
// directly and no further query is needed.
struct IAsyncOperation_DeviceInformationCollection : IAsyncOperationOf<IVectorView_DeviceInformation> {
  static constexpr GUID kIid{0x45180254, 0x082e, 0x5274, {0xb2, 0xe7, 0xac, 0x05, 0x17, 0xf4, 0x4d, 0x07}};
};
// Completes with a single device, the outcome of CreateFromIdAsync.
struct IAsyncOperation_DeviceInformation : IAsyncOperationOf<IDeviceInformation> {
  static constexpr GUID kIid{0x07faa053, 0xeb2f, 0x5cba, {0xb2, 0x5b, 0xd9, 0xd5, 0x7b, 0xe6, 0x71, 0x5f}};
};

struct IDeviceInformationStatics : ::IInspectable {
  static constexpr GUID kIid{0xc17f100e, 0x3a46, 0x4a78, {0x80, 0x13, 0x76, 0x9d, 0xc9, 0xb9, 0x73, 0x90}};
  TARVIO_ABI_METHOD(CreateFromIdAsync)(HSTRING deviceId, IAsyncOperation_DeviceInformation** operation) = 0;
  // Overloads get distinct names here because a compiler may group virtual functions of the same
  // name in the vtable, as MSVC does. That would break the match between declaration order and
  // slot order.
  TARVIO_ABI_METHOD(CreateFromIdAsyncAdditionalProperties)(HSTRING deviceId, ::IInspectable* properties,
                                                           ::IInspectable** operation) = 0;
  TARVIO_ABI_METHOD(FindAllAsync)(::IInspectable** operation) = 0;
  // The device class is an enumeration passed as its 32-bit value.
  TARVIO_ABI_METHOD(FindAllAsyncDeviceClass)(INT32 deviceClass, ::IInspectable** operation) = 0;
  // The overload that takes a selector string, such as those returned by IMediaDeviceStatics. The
  // less specific overloads above it must stay declared to hold their slots.
  TARVIO_ABI_METHOD(FindAllAsyncAqsFilter)(HSTRING filter, IAsyncOperation_DeviceInformationCollection** operation) = 0;
  TARVIO_ABI_METHOD(FindAllAsyncAqsFilterAndAdditionalProperties)(HSTRING filter, ::IInspectable* properties,
                                                                  ::IInspectable** operation) = 0;
  TARVIO_ABI_METHOD(CreateWatcher)(::IInspectable** watcher) = 0;
  TARVIO_ABI_METHOD(CreateWatcherDeviceClass)(INT32 deviceClass, ::IInspectable** watcher) = 0;
  TARVIO_ABI_METHOD(CreateWatcherAqsFilter)(HSTRING filter, ::IInspectable** watcher) = 0;
  TARVIO_ABI_METHOD(CreateWatcherAqsFilterAndAdditionalProperties)(HSTRING filter, ::IInspectable* properties,
                                                                   ::IInspectable** watcher) = 0;
};

// ---------------------------------------------------------------- Windows.Media.Devices

struct IMediaDeviceStatics : ::IInspectable {
  static constexpr GUID kIid{0xaa2d9a40, 0x909f, 0x4bba, {0xbf, 0x8b, 0x0c, 0x0d, 0x29, 0x6f, 0x14, 0xf0}};
  // Capture comes before render. The two signatures are the same, so swapping these lines would
  // still compile and each call would return the selector of the other kind.
  TARVIO_ABI_METHOD(GetAudioCaptureSelector)(HSTRING* value) = 0;
  TARVIO_ABI_METHOD(GetAudioRenderSelector)(HSTRING* value) = 0;
  TARVIO_ABI_METHOD(GetVideoCaptureSelector)(HSTRING* value) = 0;
  // Returns a device id, not a selector, so the string belongs with CreateFromIdAsync and not with
  // a filtered search.
  TARVIO_ABI_METHOD(GetDefaultAudioCaptureId)(INT32 role, HSTRING* value) = 0;
  TARVIO_ABI_METHOD(GetDefaultAudioRenderId)(INT32 role, HSTRING* value) = 0;
  TARVIO_ABI_METHOD(add_DefaultAudioCaptureDeviceChanged)(::IUnknown* handler, EventRegistrationToken* token) = 0;
  // Takes the token that the matching add method wrote, by value; the handler pointer plays no
  // part in removal.
  TARVIO_ABI_METHOD(remove_DefaultAudioCaptureDeviceChanged)(EventRegistrationToken token) = 0;
  TARVIO_ABI_METHOD(add_DefaultAudioRenderDeviceChanged)(::IUnknown* handler, EventRegistrationToken* token) = 0;
  TARVIO_ABI_METHOD(remove_DefaultAudioRenderDeviceChanged)(EventRegistrationToken token) = 0;
};

// ---------------------------------------------------------------- Windows.Media.MediaProperties

struct IMediaEncodingProperties : ::IInspectable {
  // An encoding object also implements this interface, but IAudioEncodingProperties does not
  // inherit it, so the subtype has to be reached through a query.
  static constexpr GUID kIid{0xb4002af6, 0xacd4, 0x4e5a, {0xa2, 0x4b, 0x5d, 0x74, 0x98, 0xa8, 0xb8, 0xc4}};
  TARVIO_ABI_METHOD(get_Properties)(::IInspectable** value) = 0;
  TARVIO_ABI_METHOD(get_Type)(HSTRING* value) = 0;
  // The subtype tells sample formats of equal width apart: 32-bit samples can be integer or
  // floating point, and BitsPerSample alone does not say which.
  TARVIO_ABI_METHOD(put_Subtype)(HSTRING value) = 0;
  TARVIO_ABI_METHOD(get_Subtype)(HSTRING* value) = 0;
};

struct IAudioEncodingProperties : ::IInspectable {
  static constexpr GUID kIid{0x62bc7a16, 0x005c, 0x4b3b, {0x8a, 0x0b, 0x0a, 0x09, 0x0e, 0x96, 0x87, 0xf3}};
  // Bits per second. For uncompressed audio it follows from the other three values: 48000 samples
  // x 2 channels x 32 bits = 3,072,000.
  TARVIO_ABI_METHOD(put_Bitrate)(UINT32 value) = 0;
  TARVIO_ABI_METHOD(get_Bitrate)(UINT32* value) = 0;
  TARVIO_ABI_METHOD(put_ChannelCount)(UINT32 value) = 0;
  TARVIO_ABI_METHOD(get_ChannelCount)(UINT32* value) = 0;
  TARVIO_ABI_METHOD(put_SampleRate)(UINT32 value) = 0;
  TARVIO_ABI_METHOD(get_SampleRate)(UINT32* value) = 0;
  TARVIO_ABI_METHOD(put_BitsPerSample)(UINT32 value) = 0;
  TARVIO_ABI_METHOD(get_BitsPerSample)(UINT32* value) = 0;
};

struct IAudioEncodingPropertiesStatics : ::IInspectable {
  static constexpr GUID kIid{0x0cad332c, 0xebe9, 0x4527, {0xb3, 0x6d, 0xe4, 0x2a, 0x13, 0xcf, 0x38, 0xdb}};
  // The five creators have the same ABI signature, so a wrong order here would compile and quietly
  // produce another format.
  TARVIO_ABI_METHOD(CreateAac)(UINT32 rate, UINT32 channels, UINT32 bitrate, IAudioEncodingProperties** value) = 0;
  TARVIO_ABI_METHOD(CreateAacAdts)(UINT32 rate, UINT32 channels, UINT32 bitrate, IAudioEncodingProperties** value) = 0;
  TARVIO_ABI_METHOD(CreateMp3)(UINT32 rate, UINT32 channels, UINT32 bitrate, IAudioEncodingProperties** value) = 0;
  // The last number is the width of one sample in bits, where the neighbouring creators take a bit
  // rate.
  TARVIO_ABI_METHOD(CreatePcm)(UINT32 rate, UINT32 channels, UINT32 bits, IAudioEncodingProperties** value) = 0;
  TARVIO_ABI_METHOD(CreateWma)(UINT32 rate, UINT32 channels, UINT32 bitrate, IAudioEncodingProperties** value) = 0;
};

// ---------------------------------------------------------------- Windows.Media (frames)

struct IAudioBuffer : ::IInspectable {
  static constexpr GUID kIid{0x35175827, 0x724b, 0x4c6a, {0xb1, 0x30, 0xf6, 0x53, 0x7f, 0x9a, 0xe0, 0xd0}};
  // Capacity and length are both in bytes, not samples. A stereo buffer of 480 float samples per
  // channel needs 480 x 2 x 4 = 3840 bytes.
  TARVIO_ABI_METHOD(get_Capacity)(UINT32* value) = 0;
  TARVIO_ABI_METHOD(get_Length)(UINT32* value) = 0;
  // Marks how much of the buffer holds valid audio, and must not exceed the capacity. A writer
  // that fills only part of the buffer sets it so that the rest is not taken as sound.
  TARVIO_ABI_METHOD(put_Length)(UINT32 value) = 0;
};

struct IAudioFrame : ::IInspectable {
  static constexpr GUID kIid{0xe36ac304, 0xaab2, 0x4277, {0x9e, 0xd0, 0x43, 0xce, 0xdf, 0x8e, 0x29, 0xc6}};
  // The lock lasts until the returned buffer is closed, which is done through IClosable. The mode
  // is an enumeration value that says whether the caller will read or write.
  TARVIO_ABI_METHOD(LockBuffer)(INT32 mode, IAudioBuffer** value) = 0;
};

struct IAudioFrameFactory : ::IInspectable {
  static constexpr GUID kIid{0x91a90ade, 0x2422, 0x40a6, {0xb9, 0xad, 0x30, 0xd0, 0x24, 0x04, 0x31, 0x7d}};
  // The capacity is in bytes and is fixed for the life of the frame.
  TARVIO_ABI_METHOD(Create)(UINT32 capacity, IAudioFrame** value) = 0;
};

// ---------------------------------------------------------------- Windows.Media.Audio

struct IAudioNode : ::IInspectable {
  // Common to all kinds of node, but reached by a query, because the interfaces for the single
  // kinds derive from IInspectable and not from this one.
  static constexpr GUID kIid{0x15389d7f, 0xdbd8, 0x4819, {0xbf, 0x03, 0x66, 0x8e, 0x93, 0x57, 0xcd, 0x6d}};
  TARVIO_ABI_METHOD(get_EffectDefinitions)(::IInspectable** value) = 0;
  // A linear factor: 1.0 leaves the signal unchanged and 0.5 halves its amplitude.
  TARVIO_ABI_METHOD(put_OutgoingGain)(DOUBLE value) = 0;
  TARVIO_ABI_METHOD(get_OutgoingGain)(DOUBLE* value) = 0;
  TARVIO_ABI_METHOD(get_EncodingProperties)(IAudioEncodingProperties** value) = 0;
  // The getter comes first here, though the gain above has its setter first. Accessor order varies
  // even within one interface, so it cannot be tidied into a pattern.
  TARVIO_ABI_METHOD(get_ConsumeInput)(::boolean* value) = 0;
  TARVIO_ABI_METHOD(put_ConsumeInput)(::boolean value) = 0;
  // Starts this node alone; the graph has its own Start and Stop, which act on the whole.
  TARVIO_ABI_METHOD(Start)() = 0;
  TARVIO_ABI_METHOD(Stop)() = 0;
  TARVIO_ABI_METHOD(Reset)() = 0;
  TARVIO_ABI_METHOD(DisableEffectsByDefinition)(::IInspectable* definition) = 0;
  TARVIO_ABI_METHOD(EnableEffectsByDefinition)(::IInspectable* definition) = 0;
};

// Implemented by nodes that pass sound on to others, so input here means input to the graph.
// Connections are made from this side, with the receiving node as the argument.
struct IAudioInputNode : ::IInspectable {
  static constexpr GUID kIid{0xd148005c, 0x8428, 0x4784, {0xb7, 0xfd, 0xa9, 0x9d, 0x46, 0x8c, 0x5d, 0x20}};
  TARVIO_ABI_METHOD(get_OutgoingConnections)(::IInspectable** value) = 0;
  // The destination must be passed as IAudioNode, so a pointer to a device or frame interface has
  // to be queried first and not cast.
  TARVIO_ABI_METHOD(AddOutgoingConnection)(IAudioNode* destination) = 0;
  TARVIO_ABI_METHOD(AddOutgoingConnectionWithGain)(IAudioNode* destination, DOUBLE gain) = 0;
  TARVIO_ABI_METHOD(RemoveOutgoingConnection)(IAudioNode* destination) = 0;
};

struct IAudioDeviceOutputNode : ::IInspectable {
  static constexpr GUID kIid{0x362edbff, 0xff1c, 0x4434, {0x9e, 0x0f, 0xbd, 0x2e, 0xf5, 0x22, 0xac, 0x82}};
  TARVIO_ABI_METHOD(get_Device)(IDeviceInformation** value) = 0;
};

// Has the same layout as the output node's interface above; only the id tells them apart, so a
// query with the wrong one fails and does not return a mismatched object.
struct IAudioDeviceInputNode : ::IInspectable {
  static constexpr GUID kIid{0xb01b6be1, 0x6f4e, 0x49e2, {0xac, 0x01, 0x55, 0x9d, 0x62, 0xbe, 0xb3, 0xa9}};
  TARVIO_ABI_METHOD(get_Device)(IDeviceInformation** value) = 0;
};

struct IFrameInputNodeQuantumStartedEventArgs : ::IInspectable {
  static constexpr GUID kIid{0x3d9bd498, 0xa306, 0x4f06, {0xbd, 0x9f, 0xe9, 0xef, 0xc8, 0x22, 0x63, 0x04}};
  // The number of samples the node still needs for this quantum. It can be 0 when enough audio is
  // queued, so a handler must allow for having nothing to add.
  TARVIO_ABI_METHOD(get_RequiredSamples)(INT32* value) = 0;
};

// Declared ahead because of a cycle: the delegates name the node and the graph as senders, while
// those interfaces take the delegates as parameters. Only pointers are used, so incomplete types
// are enough.
struct IAudioFrameInputNode;
struct IAudioGraph;

// TypedEventHandler<AudioFrameInputNode, FrameInputNodeQuantumStartedEventArgs>
struct IFrameInputNodeQuantumStartedHandler
    : ITypedEventHandlerOf<IAudioFrameInputNode, IFrameInputNodeQuantumStartedEventArgs> {
  // A delegate object must answer QueryInterface for this id as well as for IUnknown.
  static constexpr GUID kIid{0x4530d121, 0xbb9a, 0x57fe, {0x92, 0x2f, 0xa9, 0x8e, 0xee, 0xdf, 0x59, 0xaf}};
};
// TypedEventHandler<AudioGraph, IInspectable>
struct IGraphQuantumStartedHandler : ITypedEventHandlerOf<IAudioGraph, ::IInspectable> {
  // The graph's event has no argument type of its own, so args is the root interface and carries
  // no sample count, unlike the frame input node's event.
  static constexpr GUID kIid{0xe1407134, 0x09e7, 0x53de, {0xb5, 0x4c, 0x8a, 0x06, 0x59, 0x39, 0x7b, 0x88}};
};

struct IAudioFrameInputNode : ::IInspectable {
  static constexpr GUID kIid{0x01b266c7, 0xfd96, 0x4ff5, {0xa3, 0xc5, 0xd2, 0x7a, 0x9b, 0xf4, 0x42, 0x37}};
  TARVIO_ABI_METHOD(put_PlaybackSpeedFactor)(DOUBLE value) = 0;
  TARVIO_ABI_METHOD(get_PlaybackSpeedFactor)(DOUBLE* value) = 0;
  // Queues the frame behind those added earlier, and the node plays them in that order.
  TARVIO_ABI_METHOD(AddFrame)(IAudioFrame* frame) = 0;
  TARVIO_ABI_METHOD(DiscardQueuedFrames)() = 0;
  // Counts samples still waiting to be played, in 64 bits, while the sample counts of a quantum
  // are 32-bit.
  TARVIO_ABI_METHOD(get_QueuedSampleCount)(UINT64* value) = 0;
  // This pair has to stay before the QuantumStarted pair. Both have the same call shape, so in the
  // wrong order a handler would be attached to the other event.
  TARVIO_ABI_METHOD(add_AudioFrameCompleted)(::IUnknown* handler, EventRegistrationToken* token) = 0;
  TARVIO_ABI_METHOD(remove_AudioFrameCompleted)(EventRegistrationToken token) = 0;
  // Typed with the exact delegate, so the compiler rejects a handler made for another event. The
  // token written here is the only key remove_QuantumStarted accepts.
  TARVIO_ABI_METHOD(add_QuantumStarted)(IFrameInputNodeQuantumStartedHandler* handler,
                                        EventRegistrationToken* token) = 0;
  TARVIO_ABI_METHOD(remove_QuantumStarted)(EventRegistrationToken token) = 0;
};

struct IAudioFrameOutputNode : ::IInspectable {
  static constexpr GUID kIid{0xb847371b, 0x3299, 0x45f5, {0x88, 0xb3, 0xc9, 0xd1, 0x2a, 0x3f, 0x1c, 0xc8}};
  // Hands out the audio the node has collected as a frame, whose bytes are then reached through
  // LockBuffer.
  TARVIO_ABI_METHOD(GetFrame)(IAudioFrame** frame) = 0;
};

struct ICreateAudioDeviceOutputNodeResult : ::IInspectable {
  static constexpr GUID kIid{0xf7776d27, 0x1d9a, 0x47f7, {0x9c, 0xd4, 0x28, 0x59, 0xcc, 0x1b, 0x7b, 0xff}};
  TARVIO_ABI_METHOD(get_Status)(INT32* value) = 0;
  // Gives null when the status is not success, so a successful HRESULT alone does not prove there
  // is a node.
  TARVIO_ABI_METHOD(get_DeviceOutputNode)(IAudioDeviceOutputNode** value) = 0;
};
// A published runtime interface does not change, so later members arrive in a separate interface
// like this one. A system without it fails the query, and callers need a path for that case.
struct ICreateAudioDeviceOutputNodeResult2 : ::IInspectable {
  static constexpr GUID kIid{0x4864269f, 0xbdce, 0x4ab1, {0xbd, 0x38, 0xfb, 0xae, 0x93, 0xae, 0xda, 0xca}};
  TARVIO_ABI_METHOD(get_ExtendedError)(HRESULT* value) = 0;
};
struct IAsyncOperation_CreateAudioDeviceOutputNodeResult : IAsyncOperationOf<ICreateAudioDeviceOutputNodeResult> {
  static constexpr GUID kIid{0xf810d730, 0xde15, 0x58e0, {0xa5, 0xf4, 0xc1, 0x59, 0xf7, 0x36, 0x69, 0xed}};
};

// Mirrors the result for output nodes, but the status values belong to a separate enumeration for
// input nodes.
struct ICreateAudioDeviceInputNodeResult : ::IInspectable {
  static constexpr GUID kIid{0x16eec7a8, 0x1ca7, 0x40ef, {0x91, 0xa4, 0xd3, 0x46, 0xe0, 0xaa, 0x1b, 0xba}};
  TARVIO_ABI_METHOD(get_Status)(INT32* value) = 0;
  TARVIO_ABI_METHOD(get_DeviceInputNode)(IAudioDeviceInputNode** value) = 0;
};
struct ICreateAudioDeviceInputNodeResult2 : ::IInspectable {
  static constexpr GUID kIid{0x921c69ce, 0x3f35, 0x41c7, {0x96, 0x22, 0x79, 0xf6, 0x08, 0xba, 0xed, 0xc2}};
  TARVIO_ABI_METHOD(get_ExtendedError)(HRESULT* value) = 0;
};
struct IAsyncOperation_CreateAudioDeviceInputNodeResult : IAsyncOperationOf<ICreateAudioDeviceInputNodeResult> {
  static constexpr GUID kIid{0x71ab4481, 0xec4a, 0x5ee9, {0xa3, 0x42, 0x3a, 0x31, 0x74, 0x78, 0x29, 0xb8}};
};

// The 28 methods fill slots 6 to 33. The thirteen creation methods take 6 to 18, so Start is slot
// 19; dropping one unused line above it would turn a call to Start into a call to Stop.
struct IAudioGraph : ::IInspectable {
  static constexpr GUID kIid{0x1ad46eed, 0xe48c, 0x4e14, {0x96, 0x60, 0x2c, 0x4f, 0x83, 0xe9, 0xcd, 0xd8}};
  // Without a format the node uses the encoding of the graph.
  TARVIO_ABI_METHOD(CreateFrameInputNode)(IAudioFrameInputNode** node) = 0;
  TARVIO_ABI_METHOD(CreateFrameInputNodeWithFormat)(IAudioEncodingProperties* encoding,
                                                    IAudioFrameInputNode** node) = 0;
  TARVIO_ABI_METHOD(CreateDeviceInputNodeAsync)(INT32 category, ::IInspectable** operation) = 0;
  TARVIO_ABI_METHOD(CreateDeviceInputNodeWithFormatAsync)(INT32 category, IAudioEncodingProperties* encoding,
                                                          ::IInspectable** operation) = 0;
  // The only device input overload that takes both a format and a device. Its operation has a full
  // type so that the result can be read after the wait, where the two shorter overloads give just
  // the root interface.
  TARVIO_ABI_METHOD(CreateDeviceInputNodeWithFormatOnDeviceAsync)(
      INT32 category, IAudioEncodingProperties* encoding, IDeviceInformation* device,
      IAsyncOperation_CreateAudioDeviceInputNodeResult** operation) = 0;
  TARVIO_ABI_METHOD(CreateFrameOutputNode)(IAudioFrameOutputNode** node) = 0;
  TARVIO_ABI_METHOD(CreateFrameOutputNodeWithFormat)(IAudioEncodingProperties* encoding,
                                                     IAudioFrameOutputNode** node) = 0;
  // Takes no device: the node plays to the primary render device chosen in the settings when the
  // graph was created.
  TARVIO_ABI_METHOD(CreateDeviceOutputNodeAsync)(IAsyncOperation_CreateAudioDeviceOutputNodeResult** operation) = 0;
  TARVIO_ABI_METHOD(CreateFileInputNodeAsync)(::IInspectable* file, ::IInspectable** operation) = 0;
  TARVIO_ABI_METHOD(CreateFileOutputNodeAsync)(::IInspectable* file, ::IInspectable** operation) = 0;
  TARVIO_ABI_METHOD(CreateFileOutputNodeWithFileProfileAsync)(::IInspectable* file, ::IInspectable* profile,
                                                              ::IInspectable** operation) = 0;
  TARVIO_ABI_METHOD(CreateSubmixNode)(::IInspectable** node) = 0;
  TARVIO_ABI_METHOD(CreateSubmixNodeWithFormat)(IAudioEncodingProperties* encoding, ::IInspectable** node) = 0;
  TARVIO_ABI_METHOD(Start)() = 0;
  TARVIO_ABI_METHOD(Stop)() = 0;
  TARVIO_ABI_METHOD(ResetAllNodes)() = 0;
  // Raised at the start of a quantum, while QuantumProcessed below comes after its work is done.
  TARVIO_ABI_METHOD(add_QuantumStarted)(IGraphQuantumStartedHandler* handler, EventRegistrationToken* token) = 0;
  TARVIO_ABI_METHOD(remove_QuantumStarted)(EventRegistrationToken token) = 0;
  TARVIO_ABI_METHOD(add_QuantumProcessed)(::IUnknown* handler, EventRegistrationToken* token) = 0;
  TARVIO_ABI_METHOD(remove_QuantumProcessed)(EventRegistrationToken token) = 0;
  // After this event the graph can no longer be used and has to be created anew.
  TARVIO_ABI_METHOD(add_UnrecoverableErrorOccurred)(::IUnknown* handler, EventRegistrationToken* token) = 0;
  TARVIO_ABI_METHOD(remove_UnrecoverableErrorOccurred)(EventRegistrationToken token) = 0;
  TARVIO_ABI_METHOD(get_CompletedQuantumCount)(UINT64* value) = 0;
  TARVIO_ABI_METHOD(get_EncodingProperties)(IAudioEncodingProperties** value) = 0;
  // Signed at the ABI, while the neutral graph interface returns an unsigned number, so the value
  // is converted on the way out.
  TARVIO_ABI_METHOD(get_LatencyInSamples)(INT32* value) = 0;
  TARVIO_ABI_METHOD(get_PrimaryRenderDevice)(IDeviceInformation** value) = 0;
  TARVIO_ABI_METHOD(get_RenderDeviceAudioProcessing)(INT32* value) = 0;
  // Divided by the sample rate this gives the length of a quantum: 480 samples at 48000 Hz are 10
  // ms. It is the last slot, so it lands correctly only if every line above is present.
  TARVIO_ABI_METHOD(get_SamplesPerQuantum)(INT32* value) = 0;
};

struct ICreateAudioGraphResult : ::IInspectable {
  static constexpr GUID kIid{0x5453ef7e, 0x7bde, 0x4b76, {0xbb, 0x5d, 0x48, 0xf7, 0x9c, 0xfc, 0x8c, 0x0b}};
  TARVIO_ABI_METHOD(get_Status)(INT32* value) = 0;
  // Null when creation did not succeed, so check the status or the pointer before use.
  TARVIO_ABI_METHOD(get_Graph)(IAudioGraph** value) = 0;
};
struct ICreateAudioGraphResult2 : ::IInspectable {
  static constexpr GUID kIid{0x6d738dfc, 0x88c6, 0x4fcb, {0xa5, 0x34, 0x85, 0xce, 0xdd, 0x40, 0x50, 0xa1}};
  TARVIO_ABI_METHOD(get_ExtendedError)(HRESULT* value) = 0;
};
struct IAsyncOperation_CreateAudioGraphResult : IAsyncOperationOf<ICreateAudioGraphResult> {
  static constexpr GUID kIid{0x3e13b431, 0x65ce, 0x5bfb, {0xb0, 0xaa, 0xfa, 0xc8, 0xdf, 0x95, 0x8b, 0x95}};
};

struct IAudioGraphSettings : ::IInspectable {
  static constexpr GUID kIid{0x1d59647f, 0xe6fe, 0x4628, {0x84, 0xf8, 0x9d, 0x8b, 0xdb, 0xa2, 0x57, 0x85}};
  // In this interface each getter comes before its setter, the reverse of
  // IAudioEncodingProperties.
  TARVIO_ABI_METHOD(get_EncodingProperties)(IAudioEncodingProperties** value) = 0;
  TARVIO_ABI_METHOD(put_EncodingProperties)(IAudioEncodingProperties* value) = 0;
  TARVIO_ABI_METHOD(get_PrimaryRenderDevice)(IDeviceInformation** value) = 0;
  TARVIO_ABI_METHOD(put_PrimaryRenderDevice)(IDeviceInformation* value) = 0;
  TARVIO_ABI_METHOD(get_QuantumSizeSelectionMode)(INT32* value) = 0;
  // The desired sample count below counts only when this mode asks for the closest match to it; in
  // the other modes the system picks the size.
  TARVIO_ABI_METHOD(put_QuantumSizeSelectionMode)(INT32 value) = 0;
  TARVIO_ABI_METHOD(get_DesiredSamplesPerQuantum)(INT32* value) = 0;
  TARVIO_ABI_METHOD(put_DesiredSamplesPerQuantum)(INT32 value) = 0;
  TARVIO_ABI_METHOD(get_AudioRenderCategory)(INT32* value) = 0;
  // Sets the same value that the factory's Create receives, so settings made there already have a
  // category.
  TARVIO_ABI_METHOD(put_AudioRenderCategory)(INT32 value) = 0;
  TARVIO_ABI_METHOD(get_DesiredRenderDeviceAudioProcessing)(INT32* value) = 0;
  TARVIO_ABI_METHOD(put_DesiredRenderDeviceAudioProcessing)(INT32 value) = 0;
};

struct IAudioGraphSettingsFactory : ::IInspectable {
  static constexpr GUID kIid{0xa5d91cc6, 0xc2eb, 0x4a61, {0xa2, 0x14, 0x1d, 0x66, 0xd7, 0x5f, 0x83, 0xda}};
  // A runtime constructor with parameters appears at the ABI as a factory method, so settings are
  // made through this call and not by plain activation.
  TARVIO_ABI_METHOD(Create)(INT32 audioRenderCategory, IAudioGraphSettings** value) = 0;
};

struct IAudioGraphStatics : ::IInspectable {
  static constexpr GUID kIid{0x76ec3132, 0xe159, 0x4ab7, {0xa8, 0x2a, 0x17, 0xbe, 0xb4, 0xb3, 0x1e, 0x94}};
  // The settings must be complete before this call. The new graph is not in the return value: it
  // comes from the operation's result, together with a status.
  TARVIO_ABI_METHOD(CreateAsync)(IAudioGraphSettings* settings, IAsyncOperation_CreateAudioGraphResult** operation) = 0;
};

#undef TARVIO_ABI_METHOD

// Runtime class names for activation.
inline constexpr const wchar_t* kAudioGraphClass = L"Windows.Media.Audio.AudioGraph";
// The compiler cannot check these names against the system; a misspelt one shows up only at run
// time, as a failed activation.
inline constexpr const wchar_t* kAudioGraphSettingsClass = L"Windows.Media.Audio.AudioGraphSettings";
// The frame class lies directly in Windows.Media, one level above the graph classes.
inline constexpr const wchar_t* kAudioFrameClass = L"Windows.Media.AudioFrame";
inline constexpr const wchar_t* kAudioEncodingPropertiesClass =
    L"Windows.Media.MediaProperties.AudioEncodingProperties";
// A purely static class: only its statics interface is used, and no object of it is ever created.
inline constexpr const wchar_t* kMediaDeviceClass = L"Windows.Media.Devices.MediaDevice";
inline constexpr const wchar_t* kDeviceInformationClass = L"Windows.Devices.Enumeration.DeviceInformation";

}  // namespace platform::win32::abi
