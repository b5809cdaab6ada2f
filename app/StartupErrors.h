#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/system/error_code.hpp>

// Why this copy cannot start, in the user's words: the fatal path shows the message as
// it stands (the log line, the message box, standard error on Linux).
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Another copy holds the running marker (Windows: in this session; Linux: on this
// settings folder).
std::string AlreadyRunningMessage(const std::string& stateFolder);

// The listener could not be opened, bound or put to listening on 127.0.0.1:port.
std::string ListenFailureMessage(std::uint16_t port, const boost::system::error_code& error);
