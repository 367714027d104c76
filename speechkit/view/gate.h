// The viewer's accept layer: it owns the listening socket and every connection, reads each
// request's head (and its small body, if any) itself within a deadline and against size and
// header-count limits, holds idle keep-alive connections for a bounded time, caps the
// connections one client may hold, and only then hands the complete request to the HTTP
// library's routes on a worker thread. So a client that trickles bytes, sends endless headers or
// opens hundreds of connections holds a little memory in one poll loop, never a worker, and
// everyone else is still answered.
//
// A client is the local user at the other end of the connection, as the kernel's socket table
// names it (loopback addresses say nothing about who connects); when the table cannot say, its
// address. The gate answers what it refuses itself, before any route or token is looked at:
// 408 (the head took too long), 431 (too large, too many header lines), 413 (a body larger than
// a head may be; a POST's, larger than post_bytes), 411 (a body without a length), 503 (its
// client opened newer connections, or post_bodies others are coming in).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace speechkit::view {

// The header under which the gate hands a request's Range header to the routes. The library
// would otherwise answer a malformed one itself before the routes (and the token check) see the
// request, and serve overlapping ranges as often as they are named; a route that serves bytes
// reads it here and decides. A client's own header of this name is dropped.
inline constexpr const char* kRangeHeader = "X-Speechkit-Range";

struct GateLimits {
  std::size_t head_bytes = 16384;  // request line, headers and body together
  // A POST's body may be larger (a TextGrid saved from the page), but only so many of those are
  // held at once.
  std::size_t post_bytes = 8u << 20;
  std::size_t post_bodies = 2;
  std::size_t header_lines = 64;
  std::chrono::milliseconds head_time{10000};   // from a request's first byte to its last
  std::chrono::milliseconds idle_time{5000};    // a connection waiting for its next request
  std::chrono::milliseconds write_time{10000};  // an answer that makes no progress this long is dropped
  std::size_t requests_per_connection = 100;
  std::size_t per_client = 32;    // connections one client may hold at once
  std::size_t connections = 512;  // in all
  std::size_t workers = 8;        // requests answered at once
  int send_buffer = 0;  // bytes of answers the system may hold for a connection (0: its own, up to megabytes)
};

class Gate {
 public:
  explicit Gate(GateLimits limits = {});
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Where the routes are installed. Only complete requests reach it.
  httplib::Server& server();

  // Listens on 127.0.0.1:port (0: a free port the system picks), exclusively: a port that any
  // other socket listens on is refused, however that one was opened. The port, or -1 with the
  // reason.
  int listen(int port, std::string* reason);

  // Serves until stop(). False with the reason when it ended on its own.
  bool run(std::string* reason = nullptr);

  // From any thread, also before run(): run() returns soon after, with every connection closed.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace speechkit::view
