// What the tests of every folder share: a scratch folder that cleans up, running a program as a
// user would (argv, environment, standard input, user) with its status and output collected and
// a bounded wait, mounts and daemons that end with the test, reading and writing files, waiting
// for a condition, and a byte builder for hand-made sound and parameter files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

// The folder the programs are built into (KIT_BIN_DIR) and the repository (KIT_SOURCE_DIR).
std::string bin_path(const std::string& program);
std::string source_path(const std::string& relative);

// A fresh private folder under parent (empty: $TMPDIR, or /tmp), removed with everything in it
// at the end.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag = "kit", const std::string& parent = "");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes a folder the current one for its lifetime (for programs and cores that work in the
// current folder), then goes back.
class InDir {
 public:
  explicit InDir(const std::string& dir);
  ~InDir();
  InDir(const InDir&) = delete;
  InDir& operator=(const InDir&) = delete;

 private:
  std::string old_;
};

// Missing folders on the way are made.
void write_file(const std::string& path, const std::string& bytes);
void write_file(const std::string& path, const std::vector<unsigned char>& bytes);
std::string read_file(const std::string& path);  // empty when missing
bool file_exists(const std::string& path);       // anything at the path, links not followed

// Little-endian 16-bit samples as the raw sample files hold them.
std::string sample_bytes(const std::vector<std::int16_t>& samples);
std::vector<std::int16_t> samples_of(const std::string& bytes);
std::vector<double> doubles_of(const std::string& bytes);  // little-endian doubles

// How the program's standard input is given.
enum class Input {
  null,      // /dev/null
  bytes,     // the bytes of RunOptions::input through a pipe, then end of file
  pipe,      // a pipe whose write end `during` gets
  terminal,  // a new pseudo-terminal as controlling terminal; `during` gets its master side
  // As terminal, but a small shell leads the session and runs the program as its foreground
  // job, so that Ctrl-Z stops it as under a real shell; `during` gets the program's pid.
  job,
};

struct RunOptions {
  std::vector<std::string> args;  // args[0]: a program in KIT_BIN_DIR, or a path with a '/'
  std::map<std::string, std::optional<std::string>> env;  // set, or unset with nullopt
  bool clear_env = false;  // start from an empty environment rather than the test's
  std::string cwd;         // empty: the test's own
  Input in = Input::null;
  std::string input;
  bool join_err = false;  // standard error into `out` too, interleaved as written (2>&1)
  // Input::terminal: standard output and error on the terminal as well; `out` is what the
  // terminal showed (with its line discipline's \r\n).
  bool terminal_output = false;
  unsigned short columns = 0, rows = 0;  // Input::terminal: the window size (0: none set)
  int uid = -1;                          // >= 0: run as that user (and group of the same number); needs root
  std::size_t address_space = 0;         // bytes; when not 0, the program's address-space limit (ulimit -v)
  std::chrono::milliseconds limit{60000};  // then the program is killed
  // Called while the program runs, with the feed of its standard input (pipe, terminal) or -1.
  std::function<void(int fd, pid_t pid)> during;
};

struct RunResult {
  int status = -1;  // exit status; -1 when a signal ended it or it was killed
  int signal = 0;   // the signal that ended it
  bool timed_out = false;
  std::string out, err;
  std::chrono::duration<double> elapsed{};
  bool terminal_restored = true;  // Input::terminal: canonical mode and echo on afterwards
};

// Every program is started so that it dies with the test (SIGKILL when the thread that started
// it ends), however the test ends, and in a process group of its own, which a kill for its time
// limit (or of an uncollected start) reaches whole; what leaves the group is a Confinement's
// affair.
RunResult run(const RunOptions& options);

// A program started in the background (as a user's earlier command still playing) and
// collected later; one not collected is killed at the end. `during` is not called: the test
// does what it wants between start() and wait().
class Started {
 public:
  struct State;
  explicit Started(std::unique_ptr<State> s);
  Started(Started&&) noexcept;
  ~Started();
  pid_t pid() const;
  int feed() const;  // the write end of standard input (pipe, terminal), or -1
  // What it wrote so far: `out` (or the terminal, with terminal_output) and `err`.
  std::string out_so_far() const;
  std::string err_so_far() const;
  RunResult wait();                                 // by RunOptions::limit from the start
  RunResult wait(std::chrono::milliseconds limit);  // by limit from now

 private:
  RunResult collect(std::chrono::steady_clock::time_point deadline);
  std::unique_ptr<State> s_;
};

Started start(const RunOptions& options);
// The common case: a program of the build with its arguments, in a folder.
RunResult run(const std::vector<std::string>& args, const std::string& cwd = "");
// A command line as a user types it, run by /bin/sh in a folder; standard error joined to `out`.
RunResult shell(const std::string& line, const std::string& cwd = "",
                std::chrono::milliseconds limit = RunOptions{}.limit);
// A word for such a line, quoted so that /bin/sh passes it on as it is.
std::string quote(const std::string& word);

// Mounts of the test's own: from here on the calling thread, and every program it starts, are in
// a mount namespace that passes nothing back to the machine's, so whatever is mounted there goes
// when the test process ends, however it ends. Needs root; false, with the reason, when it
// cannot be had.
bool private_mounts(std::string* why);
// A file system in memory of at most `bytes` on the folder dir (after private_mounts).
bool mount_tmpfs(const std::string& dir, std::size_t bytes, std::string* why);

// A process namespace for programs that leave their parents (daemons, and whatever they start):
// its first process dies with the test, and the kernel then ends everything in it, however the
// test ends. As root a namespace is enough; otherwise it comes with a user namespace in which
// the test is root. Programs in it see the same files and network as the test.
class Confinement {
 public:
  Confinement();
  ~Confinement();  // end()
  Confinement(const Confinement&) = delete;
  Confinement& operator=(const Confinement&) = delete;
  // Empty when it is there, else why not (no namespaces on this machine, say).
  const std::string& why_not() const { return why_; }
  // A command line run inside by /bin/sh, in the test's current folder, as shell() runs one.
  RunResult shell(const std::string& line, std::chrono::milliseconds limit = RunOptions{}.limit);
  // Ends everything inside; returns once all of it is gone.
  void end();

 private:
  std::unique_ptr<Started> first_;
  pid_t init_ = -1;  // the namespace's first process, as the test sees it
  std::string why_;
};

// A rename a program made, from its system calls, and whether it made it durable: the file
// synced (fsync or fdatasync of a descriptor of it) before the rename, and the folder it was
// renamed into synced after it, by the same thread. Paths are absolute, links resolved.
struct TracedRename {
  std::string from, to;
  bool file_synced = false;
  bool folder_synced = false;
};
// Runs the program of options under strace and returns every rename that succeeded, in the
// order of each thread's calls; nullopt with *why when strace cannot be run here. *result gets
// the program's run (its output, its status).
std::optional<std::vector<TracedRename>> traced_renames(const RunOptions& options, RunResult* result,
                                                        std::string* why);

// What fn writes to one of the test's own descriptors (1: standard output, 2: standard error),
// for code under test that prints rather than returns; stdio is flushed on both sides.
std::string output_of(int fd, const std::function<void()>& fn);

// The state letter of a running process (R, S, T when stopped...), or 0 when it is gone.
char process_state(pid_t pid);

// Waits until pred() holds, at most timeout; returns whether it did.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Appends fields in the byte order each file format uses.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::vector<unsigned char> v) : data_(std::move(v)) {}
  Bytes& str(const std::string& s);
  Bytes& u8(unsigned v);
  Bytes& le16(unsigned v);
  Bytes& le24(unsigned v);
  Bytes& le32(std::uint32_t v);
  Bytes& be16(unsigned v);
  Bytes& be32(std::uint32_t v);
  Bytes& fill(std::size_t n, unsigned v = 0);
  Bytes& raw(const std::vector<unsigned char>& v);
  Bytes& pad_to(std::size_t n, unsigned v = 0);  // up to n bytes in all
  Bytes& put_le32(std::size_t at, std::uint32_t v);
  Bytes& put_be32(std::size_t at, std::uint32_t v);
  std::size_t size() const { return data_.size(); }
  const std::vector<unsigned char>& data() const { return data_; }
  std::string string() const { return std::string(data_.begin(), data_.end()); }
  operator const std::vector<unsigned char>&() const { return data_; }

 private:
  std::vector<unsigned char> data_;
};

inline Bytes operator+(Bytes a, const Bytes& b) { return a.raw(b.data()); }

// Reproducible pseudo-random bytes: a mix-up of samples or blocks cannot go unseen.
std::vector<unsigned char> pattern(std::size_t n, std::uint32_t seed = 1);

}  // namespace testkit
