/*
 * Decides whether a request may go on and writes the JSON reply for one that may not. The two
 * checks only return a Refusal, whose status stays 0 on success, and leave sending it to the
 * caller; entry_of sends its own 404 through fail, so a handler just returns when it gets false.
 */
#include "speechkit/view/access.h"

#include <nlohmann/json.hpp>

#include "speechkit/view/catalogue.h"
#include "speechkit/view/server.h"

namespace speechkit::view {

namespace {

bool names_this_server(const std::string& s, const std::string& prefix, int port) {
  const std::string p = std::to_string(port);
  // The whole string must match, port included: for port 8080 "localhost:8080" passes and
  // "localhost" does not. A missing header reads as "" and so never matches.
  return s == prefix + "127.0.0.1:" + p || s == prefix + "localhost:" + p;
}

}  // namespace

Refusal check_host_and_token(const httplib::Request& req, const std::string& token, int port, const std::string& program) {
  if (!names_this_server(req.get_header_value("Host"), "", port))
    return {403, "this server answers only requests for 127.0.0.1:" + std::to_string(port)};
  if (!token_matches(req.get_param_value("t"), token))
    return {403, "the request does not carry this session's token (open the address " + program + " printed)"};
  return {};
}

Refusal check_origin(const httplib::Request& req, int port) {
  const std::string origin = req.get_header_value("Origin");
  if (!names_this_server(origin, "http://", port))
    return {403, "a request that changes something must come from this server's page, not from " +
                     (origin.empty() ? std::string("a request without an Origin") : origin)};
  return {};
}

void fail(httplib::Response& res, int status, const std::string& message) {
  using nlohmann::json;
  res.status = status;
  res.set_content(json{{"error", message}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n",
                  "application/json");
}

bool entry_of(const httplib::Request& req, httplib::Response& res, const Catalogue& cat, std::size_t* n) {
  const std::string s = req.matches[1];
  const std::size_t count = cat.entries().size();
  // The length is tested first: at most nine digits reach std::stoull, which would throw on a
  // number too long for it.
  if (s.size() > 9 || std::stoull(s) >= count) {
    fail(res, 404, "no entry " + s + " in the index (it has " + std::to_string(count) + ")");
    return false;
  }
  *n = std::stoull(s);
  return true;
}

}  // namespace speechkit::view
