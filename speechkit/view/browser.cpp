/*
 * Writes a small forwarding page to disk and hands its path to xdg-open as a separate process. The
 * caller asks desktop_browser first, builds a ForwardPage from the address, then passes its path
 * to open_in_browser. That call returns before the browser has read the page, so the ForwardPage
 * must outlive it by long enough for the page to load.
 */
#include "speechkit/view/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace speechkit::view {
namespace {

// A variable that is unset, relative or not an existing folder is passed over for the next one.
std::string private_base() {
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(var);
    struct stat st{};
    if (v && *v == '/' && ::stat(v, &st) == 0 && S_ISDIR(st.st_mode)) return v;
  }
  return "/tmp";
}

// Escapes text for a double-quoted HTML attribute, one character at a time, so an & it adds is not
// escaped again: a&b becomes a&amp;b.
std::string attribute(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '"')
      out += "&quot;";
    else if (c == '<')
      out += "&lt;";
    else
      out += c;
  }
  return out;
}

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    // Empty PATH entries, which a shell would take as the current folder, are skipped.
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

ForwardPage::ForwardPage(const std::string& url) {
  std::string templ = private_base() + "/speechkit-view-XXXXXX";
  if (!::mkdtemp(templ.data()))  // a folder of mode 0700
    throw std::runtime_error("cannot make a private folder in " + private_base() + ": " + std::strerror(errno));
  // mkdtemp has replaced the X's in templ in place, so this is the real name.
  dir_ = templ;
  path_ = dir_ + "/open.html";
  const std::string a = attribute(url);
  const std::string page = "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
                           "<meta http-equiv=\"refresh\" content=\"0; url=" + a + "\">\n<title>speechkit view</title>\n"
                           "<p><a href=\"" + a + "\">speechkit view</a></p>\n";
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  // A write may take only part of the page, so at advances by what was taken; an interrupted one
  // is retried.
  for (std::size_t at = 0; ok && at < page.size();) {
    const ssize_t n = ::write(fd, page.data() + at, page.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    at += ok ? static_cast<std::size_t>(n) : 0;
  }
  const int e = errno;
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  // The destructor does not run when a constructor throws, so the page and folder are removed
  // here.
  if (!ok) {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
    throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(e));
  }
}

ForwardPage::~ForwardPage() {
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
}

bool desktop_browser() {
  return (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) && on_path("xdg-open");
}

bool open_in_browser(const std::string& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A spawned program inherits the calling thread's blocked signals; the empty mask lets xdg-open
  // receive them all.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  const bool started = posix_spawnp(&pid, "xdg-open", &fa, &attr, argv, environ) == 0;
  // Reaps xdg-open when it ends, so no zombie stays and the caller need not wait; its exit status
  // is dropped, so true means only that it started.
  if (started) std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return started;
}

}  // namespace speechkit::view
