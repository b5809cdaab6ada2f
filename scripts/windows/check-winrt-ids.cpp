// Compile-time check of the interface ids in platform/win32/audiograph/WinRtAbi.h against
// the ids widl 8.0 computes from scripts/windows/winrt-ids.idl and Wine's own IDL (the
// generated widl_ids.h). Built by check-winrt-ids.sh; a mismatch fails the compilation.

#include "platform/win32/audiograph/WinRtAbi.h"
#include "widl_ids.h"

namespace {

namespace abi = platform::win32::abi;

// Compares field by field because static_assert needs a constant expression, which a memcmp-based
// GUID comparison would not be.
constexpr bool Same(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  // Data4 is an array of eight bytes and has to be compared one by one: two ids that differ only
  // in the last byte are told apart at i = 7.
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}

// The first argument is looked up in the abi namespace and its kIid taken, the second in widl_ids,
// so both must be usable in constant expressions. CHECK_ID(IAudioGraph, X) compares
// abi::IAudioGraph::kIid with widl_ids::X, and on a mismatch the message reads "IAudioGraph
// differs from widl's X". The kIid values are what QueryAs and GetActivationFactory pass to the
// system, where a wrong one would show up only at run time.
#define CHECK_ID(ours, widl) static_assert(Same(abi::ours::kIid, widl_ids::widl), #ours " differs from widl's " #widl)

// Windows.Foundation (Wine's IDL)
CHECK_ID(IClosable, x_ABI_CWindows_CFoundation_CIClosable);
CHECK_ID(IMemoryBuffer, x_ABI_CWindows_CFoundation_CIMemoryBuffer);
CHECK_ID(IMemoryBufferReference, x_ABI_CWindows_CFoundation_CIMemoryBufferReference);
// A classic COM interface rather than one in a Windows namespace, hence the plain name without the
// x_ABI_C prefix.
CHECK_ID(IMemoryBufferByteAccess, IMemoryBufferByteAccess);
// Windows.Devices.Enumeration (Wine's IDL, statics from ours)
CHECK_ID(IDeviceInformation, x_ABI_CWindows_CDevices_CEnumeration_CIDeviceInformation);
CHECK_ID(IDeviceInformationStatics, x_ABI_CWindows_CDevices_CEnumeration_CIDeviceInformationStatics);
// In widl's names for generics, FIVectorView_1 is the interface with its number of type arguments,
// followed by the argument's full name with "__C" before each part after the first.
CHECK_ID(IVectorView_DeviceInformation, FIVectorView_1_Windows__CDevices__CEnumeration__CDeviceInformation);
// The operation yields a DeviceInformationCollection, not an IVectorView, so the class name is the
// argument. The same widl id is compared with a literal at the end, which ties our kIid to the
// published value too.
CHECK_ID(IAsyncOperation_DeviceInformationCollection,
         FIAsyncOperation_1_Windows__CDevices__CEnumeration__CDeviceInformationCollection);
// Differs from the check above only in its argument, yet has an id of its own: each instantiation
// needs its own entry.
CHECK_ID(IAsyncOperation_DeviceInformation, FIAsyncOperation_1_Windows__CDevices__CEnumeration__CDeviceInformation);
// Windows.Media.Devices (Wine's IDL)
CHECK_ID(IMediaDeviceStatics, x_ABI_CWindows_CMedia_CDevices_CIMediaDeviceStatics);
// Windows.Media.MediaProperties, Windows.Media
CHECK_ID(IMediaEncodingProperties, x_ABI_CWindows_CMedia_CMediaProperties_CIMediaEncodingProperties);
CHECK_ID(IAudioEncodingProperties, x_ABI_CWindows_CMedia_CMediaProperties_CIAudioEncodingProperties);
// Statics and factory interfaces are separate from the instance interface of the same class, so
// each has its own id to check.
CHECK_ID(IAudioEncodingPropertiesStatics, x_ABI_CWindows_CMedia_CMediaProperties_CIAudioEncodingPropertiesStatics);
CHECK_ID(IAudioBuffer, x_ABI_CWindows_CMedia_CIAudioBuffer);
CHECK_ID(IAudioFrame, x_ABI_CWindows_CMedia_CIAudioFrame);
CHECK_ID(IAudioFrameFactory, x_ABI_CWindows_CMedia_CIAudioFrameFactory);
// Windows.Media.Audio
CHECK_ID(IAudioNode, x_ABI_CWindows_CMedia_CAudio_CIAudioNode);
CHECK_ID(IAudioInputNode, x_ABI_CWindows_CMedia_CAudio_CIAudioInputNode);
CHECK_ID(IAudioDeviceOutputNode, x_ABI_CWindows_CMedia_CAudio_CIAudioDeviceOutputNode);
CHECK_ID(IAudioDeviceInputNode, x_ABI_CWindows_CMedia_CAudio_CIAudioDeviceInputNode);
CHECK_ID(IFrameInputNodeQuantumStartedEventArgs, x_ABI_CWindows_CMedia_CAudio_CIFrameInputNodeQuantumStartedEventArgs);
CHECK_ID(IAudioFrameInputNode, x_ABI_CWindows_CMedia_CAudio_CIAudioFrameInputNode);
CHECK_ID(IAudioFrameOutputNode, x_ABI_CWindows_CMedia_CAudio_CIAudioFrameOutputNode);
CHECK_ID(ICreateAudioDeviceOutputNodeResult, x_ABI_CWindows_CMedia_CAudio_CICreateAudioDeviceOutputNodeResult);
// A numbered successor is a new interface with its own id, not a revision of the first, so both
// are checked.
CHECK_ID(ICreateAudioDeviceOutputNodeResult2, x_ABI_CWindows_CMedia_CAudio_CICreateAudioDeviceOutputNodeResult2);
CHECK_ID(ICreateAudioDeviceInputNodeResult, x_ABI_CWindows_CMedia_CAudio_CICreateAudioDeviceInputNodeResult);
CHECK_ID(ICreateAudioDeviceInputNodeResult2, x_ABI_CWindows_CMedia_CAudio_CICreateAudioDeviceInputNodeResult2);
CHECK_ID(IAudioGraph, x_ABI_CWindows_CMedia_CAudio_CIAudioGraph);
CHECK_ID(ICreateAudioGraphResult, x_ABI_CWindows_CMedia_CAudio_CICreateAudioGraphResult);
CHECK_ID(ICreateAudioGraphResult2, x_ABI_CWindows_CMedia_CAudio_CICreateAudioGraphResult2);
CHECK_ID(IAudioGraphSettings, x_ABI_CWindows_CMedia_CAudio_CIAudioGraphSettings);
CHECK_ID(IAudioGraphSettingsFactory, x_ABI_CWindows_CMedia_CAudio_CIAudioGraphSettingsFactory);
CHECK_ID(IAudioGraphStatics, x_ABI_CWindows_CMedia_CAudio_CIAudioGraphStatics);
// Generic instantiations: computed by widl from the signatures of their arguments
CHECK_ID(IAsyncOperation_CreateAudioGraphResult, FIAsyncOperation_1_Windows__CMedia__CAudio__CCreateAudioGraphResult);
// The signature of a runtime class includes its default interface's id, so a wrong id for the
// result interface in the IDL would change this one as well.
CHECK_ID(IAsyncOperation_CreateAudioDeviceOutputNodeResult,
         FIAsyncOperation_1_Windows__CMedia__CAudio__CCreateAudioDeviceOutputNodeResult);
CHECK_ID(IAsyncOperation_CreateAudioDeviceInputNodeResult,
         FIAsyncOperation_1_Windows__CMedia__CAudio__CCreateAudioDeviceInputNodeResult);
// FITypedEventHandler_2 takes two arguments, the sender and the event args, and their order is
// part of the id.
CHECK_ID(
    IFrameInputNodeQuantumStartedHandler,
    FITypedEventHandler_2_Windows__CMedia__CAudio__CAudioFrameInputNode_Windows__CMedia__CAudio__CFrameInputNodeQuantumStartedEventArgs);
// The graph's handler has plain IInspectable as its event args, where the frame input node's
// handler has a class of its own.
CHECK_ID(IGraphQuantumStartedHandler, FITypedEventHandler_2_Windows__CMedia__CAudio__CAudioGraph_IInspectable);

// widl's signature rule itself, against instantiation ids published in the Windows SDK's
// headers (and reproduced by other bindings): IAsyncOperation<Boolean> and
// IAsyncOperation<DeviceInformationCollection>.
static_assert(Same(widl_ids::FIAsyncOperation_1_boolean,
                   GUID{0xcdb5efb3, 0x5788, 0x509d, {0x9b, 0xe1, 0x71, 0xcc, 0xb8, 0xa3, 0x36, 0x2a}}),
              "widl's IAsyncOperation<Boolean> differs from the published id");
// The checks against kIid show only that our ids and widl's agree. Comparing widl's output with
// fixed literals also catches an error the two could share in how generic ids are computed.
static_assert(Same(widl_ids::FIAsyncOperation_1_Windows__CDevices__CEnumeration__CDeviceInformationCollection,
                   GUID{0x45180254, 0x082e, 0x5274, {0xb2, 0xe7, 0xac, 0x05, 0x17, 0xf4, 0x4d, 0x07}}),
              "widl's IAsyncOperation<DeviceInformationCollection> differs from the published id");

}  // namespace
