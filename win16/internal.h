// What the layer's own files share; nothing of it is seen by the program.
#pragma once
#include <string>
#include <vector>

#include "win16/windows.h"

namespace win16::detail {

// The per-user folder for running-copy records: XDG_RUNTIME_DIR/win16 when that is ours and
// owner-only, else $TMPDIR (or /tmp)/win16-<uid>, made owner-only. Empty when the folder it
// names is not one only this user can have made (another user's, a link, a file, open to
// others); then standard error says so, once.
std::string user_runtime_dir();

// Takes this program's instance lock for the whole run; false when another copy holds it.
// True also when there is no runtime folder (then no copy can know of another).
bool take_instance_lock();

// True while another copy holds the lock this process found taken (a copy that is starting
// or running), false once it has ended.
bool another_copy_runs();

// True when path is a directory (not a link) owned by this user that nobody else may use.
bool private_dir(const std::string& path);

// From the nth GlobalAlloc after this call on, every allocation fails (0: none fails); the
// file sink's fail-alloc setting, a machine short of memory.
void fail_global_alloc_from(unsigned long n);

// The command line handed to WinMain and which of its spaces separate arguments.
void set_command_line(const char* line, std::vector<bool> breaks);

// Runs fn with standard output and standard error sent to /dev/null, for libraries that
// talk on them.
template <typename Fn>
auto quietly(Fn fn) -> decltype(fn());
struct Silence {
  int saved_out;
  int saved_err;
};
Silence silence_begin();
void silence_end(Silence s);

template <typename Fn>
auto quietly(Fn fn) -> decltype(fn()) {
  struct Restore {
    Silence s;
    ~Restore() { silence_end(s); }
  } restore{silence_begin()};
  return fn();
}

}  // namespace win16::detail
