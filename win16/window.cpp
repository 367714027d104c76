// Window classes, windows and the message queue. A window is findable by other copies of
// the program started by the same user through a local socket in the per-user runtime
// folder; a message sent to it is delivered inside its owner's GetMessage, as a sent message
// is. A lookup waits a little for the window of a copy that is still starting. Devices post
// their notifications from their own threads.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win16/internal.h"
#include "win16/windows.h"

namespace win16 {

struct window {
  std::string class_name;
  std::string title;
  WindowProc proc = nullptr;
  bool remote = false;  // a window of another copy, reached through its socket
  std::string socket_path;
  int listen_fd = -1;
  ino_t socket_inode = 0;
};

namespace {

// What travels over the socket: one sent message and its result.
struct SentMessage {
  std::uint32_t magic;
  std::uint32_t message;
  std::uint64_t wParam;
  std::int64_t lParam;
};
constexpr std::uint32_t kMagic = 0x57313653;  // "W16S"
constexpr int kSendTimeoutMs = 3000;

struct Registry {
  std::mutex mu;  // guards queue and quit state
  std::deque<MSG> queue;
  bool quit = false;
  int quit_code = 0;
  int wake_fd = -1;
  bool polling = false;  // GetMessage sleeps in poll: a post must wake it
  std::map<std::string, WindowProc> classes;
  std::vector<std::unique_ptr<window>> windows;  // local and found ones; live to the end
};

Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    reg->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return reg;
  }();
  return *r;
}

std::string escape(const std::string& s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string socket_path_for(const std::string& dir, const char* cls, const char* title) {
  return dir + "/wnd-" + escape(cls != nullptr ? cls : "") + "-" + escape(title != nullptr ? title : "");
}

bool fill_address(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

void set_timeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Connects to a window socket of this user; -1 when nobody (of this user) listens there.
int connect_to(const std::string& path) {
  sockaddr_un addr;
  if (!fill_address(addr, path)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  set_timeouts(fd, kSendTimeoutMs);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !peer_is_this_user(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void remove_sockets() {
  for (auto& w : registry().windows) {
    if (w->remote || w->listen_fd < 0) continue;
    struct stat st;
    if (::lstat(w->socket_path.c_str(), &st) == 0 && st.st_ino == w->socket_inode) {
      ::unlink(w->socket_path.c_str());
    }
  }
}

// Makes a window findable. A socket left by a copy that died is taken over.
void listen_for(window& w) {
  const std::string dir = detail::user_runtime_dir();
  if (dir.empty()) return;
  const std::string path = socket_path_for(dir, w.class_name.c_str(), w.title.c_str());
  sockaddr_un addr;
  if (!fill_address(addr, path)) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  const mode_t old_mask = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EADDRINUSE) {
    const int probe = connect_to(path);
    if (probe >= 0) {
      ::close(probe);  // a live copy owns the name
    } else {
      ::unlink(path.c_str());
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
  }
  ::umask(old_mask);
  struct stat st;
  if (rc != 0 || ::listen(fd, 8) != 0 || ::lstat(path.c_str(), &st) != 0) {
    ::close(fd);
    return;
  }
  w.listen_fd = fd;
  w.socket_path = path;
  w.socket_inode = st.st_ino;
  static bool cleanup_registered = false;
  if (!cleanup_registered) {
    cleanup_registered = true;
    std::atexit(remove_sockets);
  }
}

// One message sent by another copy: delivered to the window procedure, result returned.
void serve_one(window& w) {
  const int fd = ::accept4(w.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  set_timeouts(fd, kSendTimeoutMs);
  SentMessage m{};
  if (peer_is_this_user(fd) && ::recv(fd, &m, sizeof m, MSG_WAITALL) == sizeof m && m.magic == kMagic) {
    LRESULT result = w.proc != nullptr ? w.proc(&w, static_cast<UINT>(m.message),
                                                static_cast<WPARAM>(m.wParam), static_cast<LPARAM>(m.lParam))
                                       : 0;
    ::send(fd, &result, sizeof result, MSG_NOSIGNAL);
  }
  ::close(fd);
}

void wake() {
  const std::uint64_t one = 1;
  if (::write(registry().wake_fd, &one, sizeof one) < 0) {
    // the counter is full: the loop is awake anyway
  }
}

}  // namespace

ATOM RegisterClass(const WNDCLASS* lpWndClass) {
  if (lpWndClass == nullptr || lpWndClass->lpszClassName == nullptr) return 0;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.classes[lpWndClass->lpszClassName] = lpWndClass->lpfnWndProc;
  return static_cast<ATOM>(r.classes.size());
}

HWND CreateWindow(LPCSTR lpClassName, LPCSTR lpWindowName, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE,
                  void*) {
  if (lpClassName == nullptr) return nullptr;
  Registry& r = registry();
  auto w = std::make_unique<window>();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    auto cls = r.classes.find(lpClassName);
    if (cls == r.classes.end()) return nullptr;
    w->proc = cls->second;
  }
  w->class_name = lpClassName;
  w->title = lpWindowName != nullptr ? lpWindowName : "";
  listen_for(*w);
  std::lock_guard<std::mutex> lock(r.mu);
  r.windows.push_back(std::move(w));
  return r.windows.back().get();
}

HWND FindWindow(LPCSTR lpClassName, LPCSTR lpWindowName) {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    for (auto& w : r.windows) {
      if (!w->remote && (lpClassName == nullptr || w->class_name == lpClassName) &&
          (lpWindowName == nullptr || w->title == lpWindowName)) {
        return w.get();
      }
    }
  }
  if (lpClassName == nullptr || lpWindowName == nullptr) return nullptr;
  const std::string dir = detail::user_runtime_dir();
  if (dir.empty()) return nullptr;
  const std::string path = socket_path_for(dir, lpClassName, lpWindowName);
  int probe = connect_to(path);
  // A copy that holds the instance lock but has not made its window yet: wait for the window
  // (a little), so that two copies started together always find each other.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
  while (probe < 0 && detail::another_copy_runs() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    probe = connect_to(path);
  }
  if (probe < 0) return nullptr;
  ::close(probe);
  auto w = std::make_unique<window>();
  w->class_name = lpClassName;
  w->title = lpWindowName;
  w->remote = true;
  w->socket_path = path;
  std::lock_guard<std::mutex> lock(r.mu);
  r.windows.push_back(std::move(w));
  return r.windows.back().get();
}

LRESULT SendMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (hWnd == nullptr) return 0;
  if (!hWnd->remote) return hWnd->proc != nullptr ? hWnd->proc(hWnd, Msg, wParam, lParam) : 0;
  const int fd = connect_to(hWnd->socket_path);
  if (fd < 0) return 0;
  SentMessage m{kMagic, Msg, static_cast<std::uint64_t>(wParam), static_cast<std::int64_t>(lParam)};
  LRESULT result = 0;
  if (::send(fd, &m, sizeof m, MSG_NOSIGNAL) != sizeof m ||
      ::recv(fd, &result, sizeof result, MSG_WAITALL) != sizeof result) {
    result = 0;
  }
  ::close(fd);
  return result;
}

BOOL PostMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (hWnd != nullptr && hWnd->remote) return FALSE;
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.queue.push_back(MSG{hWnd, Msg, wParam, lParam, 0, {0, 0}});
    if (!r.polling) return TRUE;  // the loop looks at the queue before it sleeps
  }
  wake();
  return TRUE;
}

void PostQuitMessage(int nExitCode) {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.quit = true;
    r.quit_code = nExitCode;
    if (!r.polling) return;
  }
  wake();
}

BOOL GetMessage(MSG* lpMsg, HWND, UINT, UINT) {
  if (lpMsg == nullptr) return FALSE;
  Registry& r = registry();
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<window*> listening;
    {
      std::lock_guard<std::mutex> lock(r.mu);
      if (!r.queue.empty()) {
        *lpMsg = r.queue.front();
        r.queue.pop_front();
        return TRUE;
      }
      if (r.quit) {
        r.quit = false;
        *lpMsg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(r.quit_code), 0, 0, {0, 0}};
        return FALSE;
      }
      fds.push_back({r.wake_fd, POLLIN, 0});
      for (auto& w : r.windows) {
        if (!w->remote && w->listen_fd >= 0) {
          fds.push_back({w->listen_fd, POLLIN, 0});
          listening.push_back(w.get());
        }
      }
      r.polling = true;
    }
    const int ready = ::poll(fds.data(), fds.size(), -1);
    {
      std::lock_guard<std::mutex> lock(r.mu);
      r.polling = false;
    }
    if (ready < 0) continue;
    if (fds[0].revents != 0) {
      std::uint64_t count;
      while (::read(r.wake_fd, &count, sizeof count) > 0) {
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents & POLLIN) serve_one(*listening[i - 1]);
    }
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessage(const MSG* lpMsg) {
  if (lpMsg == nullptr || lpMsg->hwnd == nullptr || lpMsg->hwnd->remote || lpMsg->hwnd->proc == nullptr) {
    return 0;
  }
  return lpMsg->hwnd->proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

LRESULT DefWindowProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

}  // namespace win16
