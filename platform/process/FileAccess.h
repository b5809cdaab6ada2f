#pragma once

#include <cstddef>
#include <string>

namespace platform::process {

// Reading a small settings file that anything may have been put in place of: the read never
// blocks (a FIFO), never runs on without end (a device) and never takes more than maxBytes.
struct SmallFileRead {
  enum class Status {
    Ok,          // text holds the whole file
    Missing,     // nothing at the path (a dangling link included)
    NotRegular,  // a FIFO, device, folder, socket, or a link to one
    TooLarge,    // more than maxBytes
    Unreadable,  // it is there but could not be opened or read; error says why
  };
  Status status = Status::Missing;
  std::string text;
  std::string error;
};
SmallFileRead ReadSmallFile(const std::string& path, std::size_t maxBytes);

enum class FileWriteStatus { Ok, OpenFailed, WriteFailed };
// Creates path afresh (whatever was there is replaced), writes text and flushes it to the
// disk before closing, so a later rename of the file never exposes an empty or partial one.
FileWriteStatus WriteFileToDisk(const std::string& path, const std::string& text);

// Removes a file or an empty folder. Returns false on failure.
bool RemovePath(const std::string& path);

}  // namespace platform::process
