#pragma once

#include <string>

// Reduces a device interface path "\\?\SWD#MMDEVAPI#{endpoint id}#{...}" to the endpoint
// id between the prefix and the next '#'. A path without a further '#', and every other
// string, is returned unchanged.
std::string NormalizeDeviceId(const std::string& id);
