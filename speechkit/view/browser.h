// Opening the viewer in the desktop's browser without showing its address to anyone else. The
// address carries the session's token, and a program's command line is readable by every user
// of the machine (/proc/PID/cmdline), so neither xdg-open nor the browser is given it: they get
// the path of a small page that only this user can read, in a folder only this user can enter,
// which forwards the browser to the address.
#pragma once

#include <string>

namespace speechkit::view {

class ForwardPage {
 public:
  // Writes the page into a new private folder under $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp.
  // Throws std::runtime_error with the reason when it cannot.
  explicit ForwardPage(const std::string& url);
  ~ForwardPage();  // removes the page and its folder
  ForwardPage(const ForwardPage&) = delete;
  ForwardPage& operator=(const ForwardPage&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

// There is a desktop to open a browser on: DISPLAY or WAYLAND_DISPLAY is set and xdg-open is on
// the PATH.
bool desktop_browser();

// Starts xdg-open on a file's path, its output going nowhere; false when it cannot be started.
bool open_in_browser(const std::string& path);

}  // namespace speechkit::view
