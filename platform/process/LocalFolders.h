#pragma once

#include <string>

// <windows.h> makes ReplaceFile a macro for ReplaceFileW; in a file that includes it first,
// this declaration and its definition would otherwise get a name the callers never use.
#ifdef ReplaceFile
#undef ReplaceFile
#endif

namespace platform::process {

// The program's per-user state folder (where state.json and bridge.log live):
// $XDG_STATE_HOME/TarvioBridge when that is an absolute path, else
// $HOME/.local/state/TarvioBridge, else "./TarvioBridge" relative to the working folder.
std::string LocalStateFolder();

// folder + this system's separator + name.
std::string PathInFolder(const std::string& folder, const std::string& name);

bool PathExists(const std::string& path);
// Creates one folder; failures are ignored (the caller's next file operation reports them).
void CreateDirectoryAt(const std::string& path);
// Creates dir and every missing parent ("\\" or "/" separated); failures are ignored.
void EnsureDirectory(const std::string& dir);
// Renames from onto to, replacing an existing file, and waits until the rename is on the
// disk (the folder is flushed), so a crash afterwards finds the new file. Returns false when
// the rename fails.
bool ReplaceFile(const std::string& from, const std::string& to);

}  // namespace platform::process
