#include "speechkit/view/gate.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace speechkit::view {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer sees only the memcpy/memcmp calls of Debian's HTTP library, which is not built
// for it, and not the library's own locking: what that library's code does is not judged, ours
// around it is. Built in, so that a program run as another user needs no file to read.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif

namespace {

constexpr std::chrono::milliseconds kLinger{1000};  // a refused client's last bytes are read this long
constexpr std::size_t kLingerBytes = 1 << 20;       // and at most this many
constexpr std::chrono::milliseconds kAcceptPause{100};  // when the process has no descriptor left

// The library, with the one call that answers a request already read open to the gate.
class Router : public httplib::Server {
 public:
  using httplib::Server::process_request;
  // The library's streamed answers go on only while this names a socket.
  void serving(int fd) { svr_sock_ = fd; }
};

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string address_of(const sockaddr_in& a, int* port) {
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  if (port) *port = ntohs(a.sin_port);
  return ip;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Service Unavailable";
  }
}

std::string json_quoted(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) q += c;
  }
  return q + "\"";
}

// One request as the library reads it: the bytes the gate gathered, then nothing more. The
// answer goes straight to the connection; a write that cannot move for write_time fails.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(int fd, std::string request, std::chrono::milliseconds write_time)
      : fd_(fd), request_(std::move(request)), write_ms_(static_cast<int>(write_time.count())) {}

  bool is_readable() const override { return at_ < request_.size(); }
  bool is_writable() const override { return !failed_ && writable(); }

  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, request_.size() - at_);
    std::memcpy(ptr, request_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    std::size_t sent = 0;
    while (sent < size && !failed_) {
      const ssize_t k = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0)
        sent += static_cast<std::size_t>(k);
      else if (k < 0 && errno == EINTR)
        continue;
      else if (!(k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && writable()))
        failed_ = true;
    }
    return failed_ ? -1 : static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { name(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { name(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }
  bool failed() const { return failed_; }

 private:
  bool writable() const {
    pollfd p{fd_, POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, write_ms_);
    while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & POLLOUT);
  }
  void name(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    port = 0;
    ip = get(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? address_of(a, &port) : "";
  }

  int fd_;
  std::string request_;
  std::size_t at_ = 0;
  int write_ms_;
  bool failed_ = false;
};

struct Connection {
  int fd = -1;
  std::string client;
  std::uint64_t serial = 0;  // accept order: the oldest of a client goes first
  std::string buf;           // what came of the next request(s), not yet handed on
  std::size_t scanned = 0;   // of buf, looked through for the end of the head
  std::size_t line_begin = 0;
  std::size_t lines = 0;
  std::size_t head_end = 0;  // when the head is complete: its length, and the body's
  std::size_t body = 0;
  bool large = false;  // its body is larger than a head may be: one of the post_bodies
  bool head_read = false;
  std::string head;  // as the routes get it
  Clock::time_point since;  // waiting began (idle), the request's first byte came, or the refusal
  bool started = false;     // bytes of a request are in
  bool busy = false;        // a worker answers it
  bool closing = false;     // refused: its last bytes are read and dropped, then it is closed
  std::size_t dropped = 0;
  std::size_t served = 0;
};

}  // namespace

struct Gate::Impl {
  GateLimits limits;
  Router router;
  int listener = -1;
  int wake = -1;  // eventfd: a worker finished, or stop()
  int diag = -1;  // netlink: who holds the other end of a connection
  std::uint32_t diag_seq = 0;
  std::atomic<bool> stopping{false};

  // The gate thread's alone.
  std::unordered_map<int, std::unique_ptr<Connection>> conns;
  std::unordered_map<std::string, std::size_t> held;  // connections per client
  std::size_t large_bodies = 0;                        // connections receiving a large body
  std::uint64_t serials = 0;
  Clock::time_point accept_paused{};

  struct Job {
    Connection* c;
    std::string request;
    bool last;
  };
  struct Done {
    Connection* c;
    bool keep;
  };
  std::mutex m;
  std::condition_variable cv;
  std::deque<Job> jobs;
  std::vector<Done> done;
  bool workers_stop = false;
  std::vector<std::thread> workers;

  explicit Impl(const GateLimits& l) : limits(l) {
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) throw std::runtime_error(std::string("cannot make the server's wake-up: ") + std::strerror(errno));
    diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag >= 0) {
      timeval t{0, 200000};
      setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    }
    router.set_keep_alive_max_count(limits.requests_per_connection);
    router.set_keep_alive_timeout(std::max<time_t>(1, limits.idle_time.count() / 1000));
    router.set_payload_max_length(limits.head_bytes + limits.post_bytes);
  }
  ~Impl() {
    if (listener >= 0) ::close(listener);
    if (diag >= 0) ::close(diag);
    ::close(wake);
  }

  void poke() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }

  // ---- who connects ---------------------------------------------------------------------------

  // The user whose socket is the other end of a loopback connection: the kernel's socket table
  // looked up by the connection's two addresses.
  std::optional<uid_t> peer_uid(const sockaddr_in& local, const sockaddr_in& peer) {
    if (diag < 0) return std::nullopt;
    struct {
      nlmsghdr h;
      inet_diag_req_v2 r;
    } q{};
    q.h.nlmsg_len = sizeof q;
    q.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    q.h.nlmsg_flags = NLM_F_REQUEST;
    q.h.nlmsg_seq = ++diag_seq;
    q.r.sdiag_family = AF_INET;
    q.r.sdiag_protocol = IPPROTO_TCP;
    q.r.idiag_states = ~0u;
    // The peer's socket: its own address is the peer's, the address it talks to ours.
    q.r.id.idiag_sport = peer.sin_port;
    q.r.id.idiag_src[0] = peer.sin_addr.s_addr;
    q.r.id.idiag_dport = local.sin_port;
    q.r.id.idiag_dst[0] = local.sin_addr.s_addr;
    q.r.id.idiag_cookie[0] = q.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag, &q, sizeof q, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof q))
      return std::nullopt;
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(diag, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      long len = static_cast<long>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != diag_seq) continue;  // the answer to an earlier question
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
          return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
        return std::nullopt;  // an error, or nothing of the kind
      }
    }
  }

  std::string client_of(int fd, const sockaddr_in& peer) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
      if (const auto uid = peer_uid(local, peer)) return "user " + std::to_string(*uid);
    return "address " + address_of(peer, nullptr);
  }

  // ---- connections ----------------------------------------------------------------------------

  void release_large(Connection* c) {
    if (c->large) --large_bodies;
    c->large = false;
  }

  void close_now(Connection* c) {
    release_large(c);
    const int fd = c->fd;
    auto h = held.find(c->client);
    if (h != held.end() && --h->second == 0) held.erase(h);
    ::close(fd);
    conns.erase(fd);
  }

  static std::string answer(int status, const std::string& why) {
    const std::string body = "{\"error\": " + json_quoted(why) + "}\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
  }

  // Answers status and closes the sending side; what the client still sends is read and dropped
  // for a while, so that it sees the answer rather than a reset.
  void refuse(Connection* c, int status, const std::string& why) {
    const std::string a = answer(status, why);
    [[maybe_unused]] ssize_t n = ::send(c->fd, a.data(), a.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(c->fd, SHUT_WR);
    c->closing = true;
    c->since = Clock::now();
    c->buf.clear();
    c->buf.shrink_to_fit();
    release_large(c);
  }

  // Makes room for a client's new connection by closing its oldest waiting one (a refused one
  // first), or when the server is full, the oldest waiting one of the client holding most. False
  // when every candidate is being answered.
  bool evict_oldest(const std::string* client) {
    auto sooner = [&](const Connection* a, const Connection* b) {
      if (a->closing != b->closing) return a->closing;
      if (!client && held[a->client] != held[b->client]) return held[a->client] > held[b->client];
      return a->serial < b->serial;
    };
    Connection* oldest = nullptr;
    for (auto& [fd, c] : conns)
      if (!c->busy && (!client || c->client == *client) && (!oldest || sooner(c.get(), oldest))) oldest = c.get();
    if (!oldest) return false;
    if (oldest->started && !oldest->closing) {
      const std::string a = answer(503, "this client opened newer connections");
      [[maybe_unused]] ssize_t n = ::send(oldest->fd, a.data(), a.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close_now(oldest);
    return true;
  }

  void accept_all() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) accept_paused = Clock::now() + kAcceptPause;
        return;
      }
      if (limits.send_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &limits.send_buffer, sizeof limits.send_buffer);
      const std::string client = client_of(fd, peer);
      const auto h = held.find(client);
      const bool room = (h == held.end() || h->second < limits.per_client || evict_oldest(&client)) &&
                        (conns.size() < limits.connections || evict_oldest(nullptr));
      if (!room) {
        const std::string a = answer(503, "too many connections");
        [[maybe_unused]] ssize_t n = ::send(fd, a.data(), a.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        continue;
      }
      auto c = std::make_unique<Connection>();
      c->fd = fd;
      c->client = client;
      c->serial = serials++;
      c->since = Clock::now();
      ++held[client];
      Connection* fresh = c.get();
      conns.emplace(fd, std::move(c));
      // A request that came with its connection is read now: handed to a worker, it cannot be
      // pushed out by connections accepted after it in the same round.
      receive(fresh);
    }
  }

  void receive(Connection* c) {
    if (c->closing) {
      char sink[4096];
      const ssize_t n = ::recv(c->fd, sink, sizeof sink, 0);
      if (n > 0 && (c->dropped += static_cast<std::size_t>(n)) <= kLingerBytes) return;
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      return close_now(c);
    }
    // Never more than one byte past what a head may hold (that byte says it is too large), or
    // past the end of a large body whose head was let in.
    const std::size_t cap = c->large ? c->head_end + c->body : limits.head_bytes;
    const std::size_t old = c->buf.size(), room = cap + 1 - std::min(old, cap + 1);
    if (room == 0) return refuse(c, 431, "a request's head may be at most " + std::to_string(limits.head_bytes) + " bytes");
    c->buf.resize(old + room);
    const ssize_t n = ::recv(c->fd, c->buf.data() + old, room, 0);
    c->buf.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return close_now(c);  // the client went away (or broke off its request)
    if (!c->started) {
      c->started = true;
      c->since = Clock::now();
    }
    examine(c);
  }

  // Looks for a complete request in what came; hands it on, refuses it, or waits for more.
  void examine(Connection* c) {
    std::string& b = c->buf;
    while (c->head_end == 0 && c->scanned < b.size()) {
      if (b[c->scanned++] != '\n') continue;
      const std::size_t length = c->scanned - c->line_begin;
      const bool blank = length == 1 || (length == 2 && b[c->line_begin] == '\r');
      if (blank && c->lines == 0) {  // empty lines before a request are allowed and ignored
        b.erase(0, c->scanned);
        c->scanned = c->line_begin = 0;
        continue;
      }
      if (blank) {
        c->head_end = c->scanned;
        break;
      }
      c->line_begin = c->scanned;
      if (++c->lines > limits.header_lines + 1)
        return refuse(c, 431, "a request may have at most " + std::to_string(limits.header_lines) + " header lines");
    }
    if (c->head_end == 0) {
      if (b.size() > limits.head_bytes)
        return refuse(c, 431, "a request's head may be at most " + std::to_string(limits.head_bytes) + " bytes");
      if (b.empty()) c->started = false;
      return;
    }
    if (!c->head_read && !read_head(c)) return;
    if (c->head_end + c->body > b.size()) return;  // the body is still coming
    std::string request = std::move(c->head);
    request.append(b, c->head_end, c->body);
    b.erase(0, c->head_end + c->body);
    if (c->large) b.shrink_to_fit();
    release_large(c);
    c->head.clear();
    c->head_read = false;
    c->scanned = c->line_begin = c->lines = c->head_end = c->body = 0;
    dispatch(c, std::move(request));
  }

  // Takes the complete head apart: c->head as the routes get it (the Range header under its
  // private name), c->body the body's length. False when the request was refused.
  bool read_head(Connection* c) {
    const std::string_view all(c->buf.data(), c->head_end);
    std::string head;
    std::optional<std::size_t> length;
    std::size_t at = 0;
    bool first = true;
    while (at < all.size()) {
      std::size_t end = all.find('\n', at);
      end = end == std::string_view::npos ? all.size() : end + 1;
      const std::string_view line = all.substr(at, end - at);
      at = end;
      const std::size_t colon = line.find(':');
      if (first || colon == std::string_view::npos) {
        head += line;
        first = false;
        continue;
      }
      std::string_view name = line.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (same_name(name, kRangeHeader)) continue;
      if (same_name(name, "Transfer-Encoding")) {
        refuse(c, 411, "a request body must come with its Content-Length");
        return false;
      }
      if (same_name(name, "Content-Length")) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ' || v.back() == '\t'))
          v.remove_suffix(1);
        std::size_t n = 0;
        bool ok = !v.empty() && v.size() <= 12;
        for (char ch : v) {
          ok = ok && ch >= '0' && ch <= '9';
          n = n * 10 + static_cast<std::size_t>(ch - '0');
        }
        if (!ok || (length && *length != n)) {
          refuse(c, 400, "the request's Content-Length is not one whole number");
          return false;
        }
        length = n;
      }
      if (same_name(name, "Range")) {
        head += kRangeHeader;
        head += line.substr(colon);
      } else {
        head += line;
      }
    }
    const std::size_t body = length.value_or(0);
    if (c->head_end + body > limits.head_bytes) {
      if (!all.starts_with("POST ")) {
        refuse(c, 413, "a request with its body may be at most " + std::to_string(limits.head_bytes) + " bytes");
        return false;
      }
      if (body > limits.post_bytes) {
        refuse(c, 413, "a request's body may be at most " + std::to_string(limits.post_bytes) + " bytes");
        return false;
      }
      if (large_bodies >= limits.post_bodies) {
        refuse(c, 503, "other large requests are coming in; try again");
        return false;
      }
      ++large_bodies;
      c->large = true;
    }
    c->body = body;
    c->head = std::move(head);
    c->head_read = true;
    return true;
  }

  void dispatch(Connection* c, std::string request) {
    c->busy = true;
    const bool last = c->served + 1 >= limits.requests_per_connection;
    {
      std::lock_guard<std::mutex> l(m);
      jobs.push_back({c, std::move(request), last});
    }
    cv.notify_one();
  }

  void finished(const Done& d) {
    Connection* c = d.c;
    c->busy = false;
    ++c->served;
    if (!d.keep) return close_now(c);
    c->since = Clock::now();
    c->started = !c->buf.empty();
    examine(c);  // a request that came right behind the last one
  }

  void expire(Clock::time_point now) {
    std::vector<Connection*> late;
    for (auto& [fd, c] : conns)
      if (!c->busy && now >= deadline(*c)) late.push_back(c.get());
    for (Connection* c : late) {
      if (c->closing || !c->started)
        close_now(c);
      else
        refuse(c, 408, "the request did not come in " + std::to_string(limits.head_time.count()) + " ms");
    }
  }

  Clock::time_point deadline(const Connection& c) const {
    return c.since + (c.closing ? kLinger : c.started ? limits.head_time : limits.idle_time);
  }

  void work() {
    for (;;) {
      Job j;
      {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return workers_stop || !jobs.empty(); });
        if (workers_stop) return;
        j = std::move(jobs.front());
        jobs.pop_front();
      }
      RequestStream s(j.c->fd, std::move(j.request), limits.write_time);
      bool closed = false, ok = false;
      try {
        ok = router.process_request(s, j.last, closed, {});
      } catch (...) {
        ok = false;
      }
      {
        std::lock_guard<std::mutex> l(m);
        done.push_back({j.c, ok && !closed && !j.last && !s.failed()});
      }
      poke();
    }
  }
};

Gate::Gate(GateLimits limits) : impl_(std::make_unique<Impl>(limits)) {}
Gate::~Gate() = default;

httplib::Server& Gate::server() { return impl_->router; }

int Gate::listen(int port, std::string* reason) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return -1;
  }
  // Only for a port an earlier session's connections still linger on: on Linux no socket shares
  // a port that another one listens on unless both asked to (SO_REUSEPORT, which this never does).
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const int e = errno;
    ::close(fd);
    *reason = e == EADDRINUSE ? "port " + std::to_string(port) + " of 127.0.0.1 is in use"
                              : std::string(std::strerror(e));
    return -1;
  }
  if (impl_->listener >= 0) ::close(impl_->listener);
  impl_->listener = fd;
  return ntohs(a.sin_port);
}

void Gate::stop() {
  impl_->stopping = true;
  impl_->poke();
}

bool Gate::run(std::string* reason) {
  Impl& g = *impl_;
  if (g.listener < 0) {
    if (reason) *reason = "not listening";
    return false;
  }
  g.router.serving(g.listener);
  {
    std::lock_guard<std::mutex> l(g.m);
    g.workers_stop = false;
  }
  for (std::size_t i = 0; i < std::max<std::size_t>(1, g.limits.workers); ++i)
    g.workers.emplace_back([&g] { g.work(); });

  bool ok = true;
  std::vector<pollfd> fds;
  std::vector<Connection*> who;
  while (!g.stopping) {
    const Clock::time_point now = Clock::now();
    fds.clear();
    who.clear();
    fds.push_back({g.wake, POLLIN, 0});
    const bool accepting = now >= g.accept_paused;
    fds.push_back({accepting ? g.listener : -1, POLLIN, 0});
    Clock::time_point next = accepting ? now + std::chrono::hours(1) : g.accept_paused;
    for (auto& [fd, c] : g.conns) {
      if (c->busy) continue;
      fds.push_back({fd, POLLIN, 0});
      who.push_back(c.get());
      next = std::min(next, g.deadline(*c));
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    const int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 3600000)));
    if (r < 0 && errno != EINTR) {
      if (reason) *reason = std::string("poll: ") + std::strerror(errno);
      ok = false;
      break;
    }
    if (r > 0) {
      // Readers first: accepting may close waiting connections to make room.
      for (std::size_t i = 0; i < who.size(); ++i)
        if (fds[i + 2].revents) g.receive(who[i]);
      if (fds[0].revents) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(g.wake, &count, sizeof count);
        std::vector<Impl::Done> done;
        {
          std::lock_guard<std::mutex> l(g.m);
          done.swap(g.done);
        }
        for (const Impl::Done& d : done) g.finished(d);
      }
      if (fds[1].revents) g.accept_all();
    }
    g.expire(Clock::now());
  }

  // Answers being written end now; the workers finish what they hold and leave.
  g.router.serving(-1);
  {
    std::lock_guard<std::mutex> l(g.m);
    g.workers_stop = true;
  }
  g.cv.notify_all();
  for (auto& [fd, c] : g.conns)
    if (c->busy) ::shutdown(fd, SHUT_RDWR);
  for (std::thread& t : g.workers) t.join();
  g.workers.clear();
  g.jobs.clear();
  g.done.clear();
  for (auto& [fd, c] : g.conns) ::close(fd);
  g.conns.clear();
  g.held.clear();
  ::close(g.listener);
  g.listener = -1;
  return ok;
}

}  // namespace speechkit::view
