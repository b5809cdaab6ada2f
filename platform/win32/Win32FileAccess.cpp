/*
 * Reads small files whole, writes files through to the disk and removes paths, all named in UTF-8.
 * Reading goes through ever closer checks: attributes by name, then the opened handle's type and
 * size, then the bytes themselves, since the file may change between steps. Failures come back as
 * a status, and Handle closes the file on every early return.
 */
#include <windows.h>

#include <string>

#include "platform/process/FileAccess.h"
#include "platform/win32/Utf.h"

namespace platform::process {

namespace {

using win32::Utf8ToWide;

// Owns a file handle, with INVALID_HANDLE_VALUE, not null, as the empty state, because that is
// what CreateFileW returns on failure.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

bool IsMissingError(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

SmallFileRead Result(SmallFileRead::Status status, DWORD error = 0) {
  SmallFileRead out;
  out.status = status;
  if (error != 0) out.error = "Windows error " + std::to_string(error);
  return out;
}

}  // namespace

SmallFileRead ReadSmallFile(const std::string& path, std::size_t maxBytes) {
  using Status = SmallFileRead::Status;
  const std::wstring wide = Utf8ToWide(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return IsMissingError(error) ? Result(Status::Missing) : Result(Status::Unreadable, error);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Result(Status::NotRegular);
  // All sharing modes are allowed, so a program that has the file open for writing does not by
  // itself block the read.
  Handle file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return IsMissingError(error) ? Result(Status::Missing) : Result(Status::Unreadable, error);
  }
  // A pipe or a character device behind the name is not a settings file.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return Result(Status::NotRegular);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return Result(Status::Unreadable, GetLastError());
  if (size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > maxBytes) return Result(Status::TooLarge);

  SmallFileRead out;
  out.status = Status::Ok;
  // One byte more than allowed tells a file that grew past the limit from one that fits.
  out.text.resize(maxBytes + 1);
  std::size_t have = 0;
  while (have < out.text.size()) {
    const std::size_t left = out.text.size() - have;
    // ReadFile counts in a DWORD, so a large remainder is asked for in pieces; a short read just
    // goes round again.
    const DWORD ask = left > 0x10000000u ? 0x10000000u : static_cast<DWORD>(left);
    DWORD got = 0;
    if (!ReadFile(file.get(), out.text.data() + have, ask, &got, nullptr)) {
      return Result(Status::Unreadable, GetLastError());
    }
    if (got == 0) break;
    have += got;
  }
  // With maxBytes 4 the buffer holds 5: a file that grew to 6 gives have = 5 and is refused.
  if (have > maxBytes) return Result(Status::TooLarge);
  out.text.resize(have);
  return out;
}

// CREATE_ALWAYS empties an existing file before the first byte is written, so after WriteFailed
// the old content is gone.
FileWriteStatus WriteFileToDisk(const std::string& path, const std::string& text) {
  Handle file(CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return FileWriteStatus::OpenFailed;
  std::size_t done = 0;
  while (done < text.size()) {
    const std::size_t left = text.size() - done;
    const DWORD ask = left > 0x10000000u ? 0x10000000u : static_cast<DWORD>(left);
    DWORD wrote = 0;
    // Zero bytes written counts as failure, or the loop might never end.
    if (!WriteFile(file.get(), text.data() + done, ask, &wrote, nullptr) || wrote == 0) {
      return FileWriteStatus::WriteFailed;
    }
    done += wrote;
  }
  if (!FlushFileBuffers(file.get())) return FileWriteStatus::WriteFailed;
  // The handle is released first so that the destructor does not close it again, and the result of
  // the close still counts.
  if (!CloseHandle(file.release())) return FileWriteStatus::WriteFailed;
  return FileWriteStatus::Ok;
}

// A directory must be empty to be removed; a missing path ends in DeleteFileW and gives false.
bool RemovePath(const std::string& path) {
  const std::wstring wide = Utf8ToWide(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return RemoveDirectoryW(wide.c_str()) != FALSE;
  }
  return DeleteFileW(wide.c_str()) != FALSE;
}

}  // namespace platform::process
