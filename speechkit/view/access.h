// Who may talk to a server of this toolkit on 127.0.0.1 (the viewer's and the live page's): a
// request must name the server as its Host (a page elsewhere that makes the browser ask under
// another name, DNS rebinding, is refused before anything else is looked at) and carry the
// session's token; a request that changes something must also come from the server's own page
// (its Origin), so a page of another site open in the same browser cannot make it.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>

namespace speechkit::view {

class Catalogue;

struct Refusal {
  int status = 0;  // 0: the request may go on
  std::string message;
};

// The Host and token check. `program` names the command whose printed address the message
// points to ("speechkit view").
Refusal check_host_and_token(const httplib::Request& req, const std::string& token, int port, const std::string& program);

// The Origin check for a request that changes something.
Refusal check_origin(const httplib::Request& req, int port);

// Answers {"error": message} with the status; a message may quote a name that is not UTF-8,
// shown with U+FFFD in its place.
void fail(httplib::Response& res, int status, const std::string& message);

// The entry a request names by number (its path's first match); false with a 404 when the
// index has no such entry.
bool entry_of(const httplib::Request& req, httplib::Response& res, const Catalogue& cat, std::size_t* n);

}  // namespace speechkit::view
