#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "platform/process/LocalFolders.h"
#include "platform/win32/Utf.h"

namespace platform::process {

using win32::Utf8ToWide;
using win32::WideToUtf8;

std::string LocalStateFolder() {
  PWSTR path = nullptr;
  std::string base = ".";
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path)) && path != nullptr) {
    base = WideToUtf8(path);
  }
  CoTaskMemFree(path);  // also after a failure, which may still allocate
  return base + "\\TarvioBridge";
}

std::string PathInFolder(const std::string& folder, const std::string& name) { return folder + "\\" + name; }

bool PathExists(const std::string& path) {
  return GetFileAttributesW(Utf8ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void CreateDirectoryAt(const std::string& path) { CreateDirectoryW(Utf8ToWide(path).c_str(), nullptr); }

void EnsureDirectory(const std::string& dir) {
  if (dir.empty() || PathExists(dir)) return;
  const auto slash = dir.find_last_of("\\/");
  if (slash != std::string::npos) EnsureDirectory(dir.substr(0, slash));
  CreateDirectoryAt(dir);
}

bool ReplaceFile(const std::string& from, const std::string& to) {
  const std::wstring source = Utf8ToWide(from);
  // MOVEFILE_WRITE_THROUGH: returns only once the move is on the disk. Replacing is for
  // files only; a folder (one set aside) moves to a free name.
  const DWORD attributes = GetFileAttributesW(source.c_str());
  const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (folder ? 0 : MOVEFILE_REPLACE_EXISTING);
  return MoveFileExW(source.c_str(), Utf8ToWide(to).c_str(), flags) != FALSE;
}

}  // namespace platform::process
