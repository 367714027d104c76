// Running the player as users do: a child process with its own environment, standard input
// from /dev/null, its output collected, and a bounded wait (a stuck child is killed).
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace mavode_test {

using Bytes = std::vector<unsigned char>;

inline std::string player() { return std::string(KIT_BIN_DIR) + "/mavode"; }

struct Result {
  int status = -1;  // exit status, or -1 when killed / not ended
  std::string out;
  std::string err;
};

// A started child; wait() collects it.
class Child {
 public:
  // env: variables to set (an empty value unsets); uid >= 0 runs as that user.
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        int uid = -1) {
    // O_CLOEXEC closes these ends at execv, while the dup2 copies on 0, 1 and 2 lose the flag and
    // stay open. If a pipe can't be made, pid_, out_ and err_ keep -1, so wait() returns at once
    // with status -1.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (const auto& [k, v] : env) {
        if (v.empty()) {
          ::unsetenv(k.c_str());
        } else {
          ::setenv(k.c_str(), v.c_str(), 1);
        }
      }
      // The group has to change first: once setuid has given up root, setgid would be refused.
      // Status 125 marks this failure and 127 a failed execv.
      if (uid >= 0 && (::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0)) {
        ::_exit(125);
      }
      // The pointers borrow the strings in args, which outlive the execv call. args[0] must be a
      // path, as execv does not search PATH, and the list has to end in a null pointer.
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // With the write ends closed in the parent, a read here reports end of file once the child's
    // side is gone; that is what ends the loop in wait().
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    // A child already collected must not be signalled, because the system may have given its pid
    // to another process.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait(5000);
    }
  }
  pid_t pid() const { return pid_; }

  // Collects the child's output until it ends, at most timeout_ms; then it is killed.
  Result wait(int timeout_ms = 20000) {
    // Both pipes are emptied before waitpid, so a child that prints more than a pipe holds can't
    // block for ever while the parent waits for its end. A second call finds the pipes closed and
    // no child, and gives an empty Result with status -1.
    Result r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool killed = false;
    while (out_ >= 0 || err_ >= 0) {
      // Recomputed each round, so timeout_ms bounds the whole run and not each pause between
      // outputs.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
      // The kill is sent once; the loop then goes on in polls of up to 100 ms to pick up what the
      // child had already written.
      if (left <= 0 && !killed) {
        ::kill(pid_, SIGKILL);
        killed = true;
      }
      // poll skips an entry with a negative descriptor and sets its revents to 0, so a pipe that
      // has closed needs no special case.
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      ::poll(fds, 2, left > 0 ? static_cast<int>(left) : 100);
      drain(out_, fds[0].revents, r.out);
      drain(err_, fds[1].revents, r.err);
    }
    int st = 0;
    if (pid_ > 0 && ::waitpid(pid_, &st, 0) == pid_) {
      reaped_ = true;
      // A child ended by a signal, or one that ran out of time, keeps status -1 even if it managed
      // to exit just before the kill.
      if (WIFEXITED(st) && !killed) r.status = WEXITSTATUS(st);
    }
    result_ = r;
    return r;
  }

 private:
  // Reads at most 4096 bytes per call; the rest waits for the next poll. A hang-up also sets
  // revents, so the remaining data is read first, and then the 0 from read closes the pipe. fd is
  // a reference so that the -1 reaches the loop in wait().
  static void drain(int& fd, short revents, std::string& to) {
    if (fd < 0 || revents == 0) return;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      to.append(buf, static_cast<std::size_t>(n));
    } else {
      ::close(fd);
      fd = -1;
    }
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  // Set once waitpid has returned this child; the destructor then leaves the pid alone.
  bool reaped_ = false;
  Result result_;
};

inline Result run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                  int timeout_ms = 20000) {
  Child c(args, env);
  return c.wait(timeout_ms);
}

// A private scratch folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/mavode-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A missing file gives an empty result, the same as an empty file.
inline Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Waits until pred() holds, at most timeout_ms.
template <typename Pred>
bool eventually(Pred pred, int timeout_ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before the clock, so it is tried at least once even with a timeout of
  // 0, and once more after the last sleep.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline std::uint32_t le32(const unsigned char* p) {
  // The top byte is widened to unsigned first, since 0x80 or more shifted by 24 would not fit an
  // int. The bytes 44 AC 00 00 give 0xAC44, which is 44100.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}
inline std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// What the wav: sink wrote: the opened format and the data bytes.
struct Sink {
  bool ok = false;
  std::uint16_t tag = 0, channels = 0, block_align = 0, bits = 0;
  std::uint32_t rate = 0, avg_bytes = 0;
  Bytes data;
};

inline Sink read_sink(const std::string& path) {
  Sink s;
  const Bytes f = read_file(path);
  // The size is checked first so that the fixed offsets below stay inside the data. This layout
  // needs a 16-byte format chunk, which puts "data" at 12 + 8 + 16 = 36.
  if (f.size() < 44 || std::string(f.begin(), f.begin() + 4) != "RIFF" ||
      std::string(f.begin() + 8, f.begin() + 16) != "WAVEfmt " ||
      std::string(f.begin() + 36, f.begin() + 40) != "data") {
    return s;
  }
  s.tag = le16(&f[20]);
  s.channels = le16(&f[22]);
  s.rate = le32(&f[24]);
  s.avg_bytes = le32(&f[28]);
  s.block_align = le16(&f[32]);
  s.bits = le16(&f[34]);
  const std::uint32_t n = le32(&f[40]);
  // A length beyond the file leaves ok false and data empty, but the format fields stay filled in.
  // The sum is done in size_t so that a length near 2^32 can't wrap.
  if (44 + std::size_t{n} > f.size()) return s;
  s.data.assign(f.begin() + 44, f.begin() + 44 + n);
  // The RIFF size covers the data and its pad byte.
  s.ok = le32(&f[4]) == 36 + n + (n & 1) && f.size() == 44 + std::size_t{n} + (n & 1);
  return s;
}

// Little-endian WAVE file with a PCM (or other) format chunk, as users' files are laid out.
inline Bytes wave_file(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                       std::uint16_t bits, const Bytes& data, const Bytes& fmt_extra = {}) {
  Bytes f;
  f.reserve(44 + fmt_extra.size() + data.size());
  auto put = [&](const char* s) {
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<unsigned char>(s[i]));
  };
  auto p16 = [&](unsigned v) { f.push_back(v & 0xFF); f.push_back((v >> 8) & 0xFF); };
  auto p32 = [&](std::uint32_t v) { p16(v & 0xFFFF); p16(v >> 16); };
  // Bytes per sample frame: 2 channels of 16 bits give 4. With 4 bits, bits / 8 would be 0, so one
  // byte per channel is used.
  const std::uint16_t align = static_cast<std::uint16_t>(channels * (bits == 4 ? 1 : bits / 8));
  put("RIFF");
  // A placeholder; the real size is written over bytes 4 to 7 once the whole file is built.
  p32(0);
  put("WAVE");
  put("fmt ");
  p32(static_cast<std::uint32_t>(16 + fmt_extra.size()));
  p16(tag);
  p16(channels);
  p32(rate);
  p32(rate * align);
  p16(align);
  p16(bits);
  f.insert(f.end(), fmt_extra.begin(), fmt_extra.end());
  put("data");
  p32(static_cast<std::uint32_t>(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  // The RIFF size leaves out its own 8-byte header, so a 244-byte file stores 236.
  const std::uint32_t riff = static_cast<std::uint32_t>(f.size() - 8);
  f[4] = riff & 0xFF; f[5] = (riff >> 8) & 0xFF; f[6] = (riff >> 16) & 0xFF; f[7] = riff >> 24;
  return f;
}

inline Bytes pattern(std::size_t n, unsigned seed = 1) {
  Bytes b(n);
  // The same seed gives the same bytes, and a shorter pattern is the start of a longer one. Bits
  // 16 to 23 are taken because the low bits of such a generator repeat after a short cycle.
  std::uint32_t x = seed * 2654435761u + 12345;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<unsigned char>(x >> 16);
  }
  return b;
}

}  // namespace mavode_test
