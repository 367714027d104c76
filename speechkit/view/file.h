// The files the viewer reads, as it reads them: regular files only (a FIFO, a device or a folder
// under an output's name is refused with its kind, before anything is read from it), every read
// at a position and bounded by the file's size as it was opened, and nothing read twice that a
// request does not need again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace speechkit::view {

class ReadFile {
 public:
  // Opens path for reading. Null, with *reason set ("missing: there is no PATH", "is not a
  // regular file (a FIFO)", "cannot be read: Permission denied"), when it cannot be read as a
  // regular file. Opening never waits: a FIFO is seen for what it is without a writer.
  static std::unique_ptr<ReadFile> open(const std::string& path, std::string* reason);
  // A descriptor of the caller's (an unnamed file it wrote), taken over; named `name` in messages.
  static std::unique_ptr<ReadFile> adopt(int fd, const std::string& name, std::string* reason);
  ~ReadFile();
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  std::int64_t modified_ns() const { return modified_ns_; }

  // Exactly n bytes from offset into out; false, with *reason set, when they are not all there
  // (past the size it had when opened, cut short since, or an error from the system).
  bool read_at(std::uint64_t offset, std::size_t n, void* out, std::string* reason) const;

  // The whole file, when it holds at most limit bytes; false with *reason otherwise.
  bool read_all(std::string* out, std::uint64_t limit, std::string* reason) const;

 private:
  ReadFile(int fd, std::string path, std::uint64_t size, std::int64_t modified_ns);
  int fd_;
  std::string path_;
  std::uint64_t size_;
  std::int64_t modified_ns_;
};

// The whole of a small regular file (NAME.json, NAME.pitch.csv); false with *reason when it is
// not one or holds more than limit bytes.
bool read_small_file(const std::string& path, std::uint64_t limit, std::string* out, std::string* reason);

}  // namespace speechkit::view
