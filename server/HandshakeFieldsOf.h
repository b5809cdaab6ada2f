/*
 * Copies the method, target and two optional headers of a Beast request into plain strings, so the
 * decision needs no Beast types and the result does not point into the request.
 */
#pragma once

#include <string>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>

#include "server/HandshakePolicy.h"

// The fields the handshake decision reads, taken from a parsed HTTP request.
template <class Body>
HandshakeFields HandshakeFieldsOf(const boost::beast::http::request<Body>& request) {
  namespace http = boost::beast::http;
  HandshakeFields fields;
  fields.isOptions = request.method() == http::verb::options;
  fields.target = std::string(request.target());
  // A missing header leaves the optional unset; one sent empty sets an empty string.
  if (auto it = request.find(http::field::origin); it != request.end()) fields.origin = std::string(it->value());
  if (auto it = request.find(http::field::access_control_request_headers); it != request.end()) {
    fields.requestHeaders = std::string(it->value());
  }
  return fields;
}
