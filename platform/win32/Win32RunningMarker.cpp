#include <windows.h>

#include "platform/process/RunningMarker.h"

namespace platform::process {

// The named mutex "TarvioBridgeRunning", created without taking it. Its handle is kept
// for the life of the process (the system closes it at exit), so the name exists
// exactly while a copy runs. The folder does not matter: the name is per session, and
// so is the settings folder of the user.
RunningMarker::RunningMarker(const std::string& /*folder*/) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"TarvioBridgeRunning");
  heldElsewhere_ = mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
}

RunningMarker::~RunningMarker() = default;

}  // namespace platform::process
