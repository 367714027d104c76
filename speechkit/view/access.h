// Who may talk to a server of this toolkit on 127.0.0.1 (the viewer's and the live page's): a
// request must name the server as its Host (a page elsewhere that makes the browser ask under
// another name, DNS rebinding, is refused before anything else is looked at) and carry the
// session's token; a request that changes something must also come from the server's own page
// (its Origin), so a page of another site open in the same browser cannot make it.
#pragma once

#include <httplib.h>

#include <string>

namespace speechkit::view {

struct Refusal {
  int status = 0;  // 0: the request may go on
  std::string message;
};

// The Host and token check. `program` names the command whose printed address the message
// points to ("speechkit view").
Refusal check_host_and_token(const httplib::Request& req, const std::string& token, int port, const std::string& program);

// The Origin check for a request that changes something.
Refusal check_origin(const httplib::Request& req, int port);

}  // namespace speechkit::view
