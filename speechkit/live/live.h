// `speechkit live`: a recording analysed as it comes and shown on a page served on 127.0.0.1,
// saved at its end, with its analyses, as an entry of the output folder's index.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>

#include "speechkit/live/hub.h"
#include "speechkit/options.h"

namespace speechkit::live {

// The live server's routes, with the viewer's rules: the session's token on every request, the
// Host 127.0.0.1:port or localhost:port; GET and HEAD only, but for POST /api/stop, which also
// needs an Origin of this server. stop(next) is called for an accepted stop (next: start the
// next recording at once). config is /api/config's body.
void install_routes(httplib::Server& server, Hub& hub, const std::string& token, int port,
                    const std::string& config, std::function<void(bool next)> stop);

// The command. Returns the exit status.
int run_live(const LiveOptions& options);

}  // namespace speechkit::live
