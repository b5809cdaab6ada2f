/*
 * Words the reasons for a failed start so that the user can act on them. Both functions only build
 * strings; the caller throws them as a StartupError. The listen message is chosen by error code,
 * with a general text for codes that have no wording of their own.
 */
#include "app/StartupErrors.h"

#include <boost/asio/error.hpp>

namespace {
// Continues a sentence after "or" or a colon, hence the small first letter and no full stop.
constexpr const char* kOtherPort = "start Tarvio Bridge with --port N to use another port";
}

// The folder is named only in the Linux text, where a copy with another settings folder may run;
// the Windows text does not use the parameter.
std::string AlreadyRunningMessage([[maybe_unused]] const std::string& stateFolder) {
#ifdef _WIN32
  return "Tarvio Bridge is already running. Only one copy can run at a time: use the one that is "
         "running (its icon is in the notification area of the taskbar), or choose Exit from that "
         "icon's menu before starting Tarvio Bridge again.";
#else
  return "Tarvio Bridge is already running with the settings folder " + stateFolder +
         ". Only one copy can use a settings folder at a time: stop the running copy (Ctrl+C, or "
         "systemctl --user stop tarvio-bridge for the service) before starting another, or give "
         "this one its own folder with XDG_STATE_HOME.";
#endif
}

std::string ListenFailureMessage(std::uint16_t port, const boost::system::error_code& error) {
  const std::string portText = std::to_string(port);
  const std::string where = "127.0.0.1:" + portText;
  if (error == boost::asio::error::address_in_use) {
    return "Port " + portText + " is in use by another program, or by another copy of Tarvio Bridge, so Tarvio " +
           "Bridge cannot listen on " + where + ". Close that program, or " + kOtherPort + ".";
  }
  if (error == boost::asio::error::access_denied) {
#ifdef _WIN32
    // What Windows answers when another program holds the port for its exclusive use, or
    // the port lies in a range the system keeps for itself.
    return "Port " + portText + " is in use by another program, or by another copy of Tarvio Bridge (or Windows " +
           "reserves it), so Tarvio Bridge cannot listen on " + where + ". Close that program, or " + kOtherPort + ".";
#else
    return "Tarvio Bridge may not listen on " + where + ": ports below 1024 need administrator rights on this " +
           "system. Choose a port from 1024 up: " + kOtherPort + ".";
#endif
  }
  // Other codes keep the system's own text and number, since the cause is not known here.
  return "Tarvio Bridge cannot listen on " + where + ": " + error.message() + " (error " +
         std::to_string(error.value()) + "). Close the program that uses the port, or " + kOtherPort + ".";
}
