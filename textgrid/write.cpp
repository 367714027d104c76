// Writing a TextGrid as Praat writes it, and saving it in place of a file in one step.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "textgrid/textgrid.h"
#include "textgrid/unicode.h"

namespace textgrid {

std::string format_time(double seconds) {
  // Seventeen digits with sign, point and exponent take far less than 64 bytes, so the conversion
  // cannot run out of room and its error code is ignored.
  char buffer[64];
  for (int digits = 15;; ++digits) {
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::general, digits);
    (void)ec;
    double back = 0;
    std::from_chars(buffer, end, back);
    // 0.1 + 0.2 reads back as a different double from its 15 and 16 digit forms, so it gets 17:
    // 0.30000000000000004. The limit of 17 also ends the loop for NaN, which equals nothing, and
    // validate() does format such times for its messages.
    if (back == seconds || digits == 17) return std::string(buffer, end);
  }
}

namespace {

// A quote inside a text is doubled, so that it does not end the text: say "hi" becomes "say
// ""hi""". Line breaks are kept as they are.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// Messages count tiers from 1, as the long form does, while i counts from 0.
std::string tier_named(std::size_t i, const std::string& name) {
  return "tier " + std::to_string(i + 1) + " (\"" + shortened(name) + "\")";
}

// What no file can hold, refused before anything is written.
void validate(const TextGrid& grid) {
  const auto time = [](double t, const std::string& what) {
    if (!std::isfinite(t)) throw std::invalid_argument(what + " is " + format_time(t) + ", not a time a TextGrid can hold");
  };
  const auto text = [](const std::string& s, const std::string& what) {
    if (!is_utf8(s)) throw std::invalid_argument(what + " is not UTF-8");
  };
  time(grid.xmin, "the TextGrid's start time");
  time(grid.xmax, "the TextGrid's end time");
  for (std::size_t i = 0; i < grid.tiers.size(); ++i) {
    const Tier& tier = grid.tiers[i];
    // The name is checked under the tier's number alone, because the messages after this one quote
    // the name itself.
    text(tier.name, "the name of tier " + std::to_string(i + 1));
    const std::string own = tier_named(i, tier.name);
    time(tier.xmin, "the start time of " + own);
    time(tier.xmax, "the end time of " + own);
    // The writers output only the list that belongs to the tier's kind, so items in the other one
    // would be lost without a word. Past these two checks, at most one of the loops below has
    // anything to do.
    if (tier.kind == TierKind::interval && !tier.points.empty())
      throw std::invalid_argument(own + " is an interval tier but holds points");
    if (tier.kind == TierKind::point && !tier.intervals.empty())
      throw std::invalid_argument(own + " is a point tier but holds intervals");
    for (std::size_t k = 0; k < tier.intervals.size(); ++k) {
      const std::string which = "interval " + std::to_string(k + 1) + " of " + own;
      time(tier.intervals[k].xmin, "the start time of " + which);
      time(tier.intervals[k].xmax, "the end time of " + which);
      text(tier.intervals[k].text, "the text of " + which);
    }
    for (std::size_t k = 0; k < tier.points.size(); ++k) {
      const std::string which = "point " + std::to_string(k + 1) + " of " + own;
      time(tier.points[k].time, "the time of " + which);
      text(tier.points[k].mark, "the mark of " + which);
    }
  }
}

// Praat's long form: every value after its key, the key's line ending in a space; the headings
// of the lists without one.
std::string long_text(const TextGrid& grid) {
  std::string o = "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n\n";
  o += "xmin = " + format_time(grid.xmin) + " \n";
  o += "xmax = " + format_time(grid.xmax) + " \n";
  o += "tiers? <exists> \n";
  o += "size = " + std::to_string(grid.tiers.size()) + " \n";
  // With tiers this heading does end in a space, unlike "item [1]:" and "intervals [1]:" further
  // down; the form for no tiers has none.
  o += grid.tiers.empty() ? "item []: (empty)\n" : "item []: \n";
  for (std::size_t i = 0; i < grid.tiers.size(); ++i) {
    const Tier& tier = grid.tiers[i];
    const bool intervals = tier.kind == TierKind::interval;
    o += "    item [" + std::to_string(i + 1) + "]:\n";
    // The std::string is needed because two character pointers cannot be joined with +.
    o += std::string("        class = \"") + (intervals ? "IntervalTier" : "TextTier") + "\" \n";
    o += "        name = " + quoted(tier.name) + " \n";
    o += "        xmin = " + format_time(tier.xmin) + " \n";
    o += "        xmax = " + format_time(tier.xmax) + " \n";
    if (intervals) {
      o += "        intervals: size = " + std::to_string(tier.intervals.size()) + " \n";
      for (std::size_t k = 0; k < tier.intervals.size(); ++k) {
        const Interval& in = tier.intervals[k];
        o += "        intervals [" + std::to_string(k + 1) + "]:\n";
        o += "            xmin = " + format_time(in.xmin) + " \n";
        o += "            xmax = " + format_time(in.xmax) + " \n";
        o += "            text = " + quoted(in.text) + " \n";
      }
    } else {
      o += "        points: size = " + std::to_string(tier.points.size()) + " \n";
      for (std::size_t k = 0; k < tier.points.size(); ++k) {
        const Point& pt = tier.points[k];
        o += "        points [" + std::to_string(k + 1) + "]:\n";
        o += "            number = " + format_time(pt.time) + " \n";
        o += "            mark = " + quoted(pt.mark) + " \n";
      }
    }
  }
  return o;
}

// The short form: the values alone, one a line.
std::string short_text(const TextGrid& grid) {
  std::string o = "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n\n";
  o += format_time(grid.xmin) + "\n" + format_time(grid.xmax) + "\n<exists>\n";
  o += std::to_string(grid.tiers.size()) + "\n";
  for (const Tier& tier : grid.tiers) {
    const bool intervals = tier.kind == TierKind::interval;
    // The class line tells a reader how to take the values that follow: three an interval, two a
    // point.
    o += intervals ? "\"IntervalTier\"\n" : "\"TextTier\"\n";
    o += quoted(tier.name) + "\n" + format_time(tier.xmin) + "\n" + format_time(tier.xmax) + "\n";
    if (intervals) {
      o += std::to_string(tier.intervals.size()) + "\n";
      for (const Interval& in : tier.intervals)
        o += format_time(in.xmin) + "\n" + format_time(in.xmax) + "\n" + quoted(in.text) + "\n";
    } else {
      o += std::to_string(tier.points.size()) + "\n";
      for (const Point& pt : tier.points) o += format_time(pt.time) + "\n" + quoted(pt.mark) + "\n";
    }
  }
  return o;
}

}  // namespace

std::string write(const TextGrid& grid, const Layout& layout) {
  // This comes first because the two form writers and encode() check nothing themselves and rely
  // on finite times and valid UTF-8.
  validate(grid);
  std::string text = layout.form == Form::long_text ? long_text(grid) : short_text(grid);
  if (layout.newline == Newline::crlf) {
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 8);
    // Breaks inside texts are changed along with those between lines. It is done before encoding,
    // so that in UTF-16 the added \r becomes a full two-byte unit.
    for (char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    text = std::move(crlf);
  }
  return encode(text, layout.encoding);
}

std::string write(const TextGrid& grid) { return write(grid, grid.layout); }

// ---- save -----------------------------------------------------------------------------------

namespace {

// Reads errno, so it has to be called straight after the call that failed, before another one can
// change it.
std::string why(const std::string& what) { return what + ": " + std::strerror(errno); }

// A file of its own beside `path`, created for writing with the permissions a new file gets
// here (mode 0666 less the umask), or those given.
struct Temporary {
  // A non-empty path means the file is still this object's to delete; rename_to clears it once the
  // file has its final name.
  std::string path;
  int fd = -1;

  // The file goes in the same folder because rename() cannot move a file from one file system to
  // another. Process id, serial number and clock together make a clash of names unlikely.
  explicit Temporary(const std::string& beside) {
    static std::atomic<unsigned> serial{0};
    const std::size_t slash = beside.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : beside.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? beside : beside.substr(slash + 1);
    const auto stamp = static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
    // Only a name already taken is worth another try; other errors would come back each time.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      path = folder + "." + base + "." + std::to_string(::getpid()) + "." +
             std::to_string(serial.fetch_add(1)) + "." + std::to_string((stamp + attempt * 7919u) % 1000000) + ".tmp";
      // O_EXCL makes the call fail if the name exists, even as a link, so nobody else's file is
      // opened or overwritten.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw FileError(beside, why("cannot save: cannot create a file beside it"));
  }
  // Runs on every way out, exceptions included, so a save that fails midway leaves no temporary
  // file behind.
  ~Temporary() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
  // A copy would close the same descriptor and delete the same file a second time.
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  // The bytes written and flushed to the disk, the file closed.
  void fill(const std::string& bytes, const std::string& target, const struct stat* like) {
    // The mode is set on the open file because the umask cuts down what open() is given. The mask
    // drops the file type bits: 0100640 becomes 0640.
    if (like && ::fchmod(fd, like->st_mode & 07777) != 0) throw FileError(target, why("cannot save"));
    // One write() may take only part of the bytes, so each round goes on from what is done, and a
    // call interrupted by a signal is repeated.
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw FileError(target, why("cannot save"));
      done += static_cast<std::size_t>(n);
    }
    // The data must be on the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd) != 0) throw FileError(target, why("cannot save"));
    const int closing = fd;
    // Cleared before closing, so that the destructor does not close the number again when close()
    // reports an error; by then it could belong to another open file.
    fd = -1;
    if (::close(closing) != 0) throw FileError(target, why("cannot save"));
  }

  void rename_to(const std::string& to, const std::string& target) {
    if (::rename(path.c_str(), to.c_str()) != 0) throw FileError(target, why("cannot save"));
    path.clear();
  }
};

// Errors name `target`, the path the caller of save() gave, which differs from `path` when a link
// was followed.
std::string read_all(const std::string& path, const std::string& target) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError(target, why("cannot save: cannot read the file it replaces"));
  std::string bytes;
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before the close, which could change errno.
      const FileError e(target, why("cannot save: cannot read the file it replaces"));
      ::close(fd);
      throw e;
    }
    if (n == 0) break;
    bytes.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

void save(const std::string& given, const TextGrid& grid, const Layout& layout) {
  // The whole file is made in memory first, so a TextGrid that cannot be written throws before the
  // disk is touched.
  const std::string bytes = write(grid, layout);
  // A link is followed: the file it names is the one replaced, the link stays.
  std::string path = given;
  struct stat st {};
  if (::lstat(given.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // realpath() follows a chain of links to its end and allocates the result, which has to be
    // freed here.
    char* real = ::realpath(given.c_str(), nullptr);
    if (!real) throw FileError(given, why("cannot save: the link leads nowhere"));
    path = real;
    std::free(real);
  }
  // This refills st with the file behind any link; its mode is what the new file and the backup
  // get. ENOENT alone means a new file is being made.
  const bool replacing = ::stat(path.c_str(), &st) == 0;
  if (!replacing && errno != ENOENT) throw FileError(given, why("cannot save"));
  if (replacing && !S_ISREG(st.st_mode)) throw FileError(given, "cannot save: it is not a plain file");

  // The new file is complete on the disk before the backup starts, so a full disk is noticed while
  // PATH and PATH~ are both as they were.
  Temporary fresh(path);
  fresh.fill(bytes, given, replacing ? &st : nullptr);
  if (replacing) {
    Temporary backup(path);
    // The backup is a copy rather than a rename of the old file, so PATH exists at every moment of
    // the save.
    backup.fill(read_all(path, given), given, &st);
    backup.rename_to(path + "~", given);
  }
  fresh.rename_to(path, given);
  const std::size_t slash = path.rfind('/');
  // "a/b.TextGrid" gives "a", "/b.TextGrid" gives "/", and a bare name the current folder.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // The rename is a change to the folder, so it is certain to outlast a crash only once the folder
  // is flushed. A failure from here on is reported with the new file already in place.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throw FileError(given, why("saved, but its folder cannot be flushed to the disk"));
  const int flushed = ::fsync(dir);
  ::close(dir);
  if (flushed != 0) throw FileError(given, why("saved, but its folder cannot be flushed to the disk"));
}

void save(const std::string& path, const TextGrid& grid) { save(path, grid, grid.layout); }

}  // namespace textgrid
