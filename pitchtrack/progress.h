// The progress counter curfr.pch: after every record it holds the number of records written so
// far and a line feed ("%ld\n"), as if re-created each time, so that another program can follow
// the run. It is never touched before the first record.
#pragma once

namespace pitchtrack {

class ProgressFile {
 public:
  explicit ProgressFile(const char* name) : name_(name) {}
  ~ProgressFile();
  ProgressFile(const ProgressFile&) = delete;
  ProgressFile& operator=(const ProgressFile&) = delete;

  // Sets the count; false when the file cannot be written (errno tells why).
  bool write(long count);

 private:
  bool open_mapped();
  bool recreate(const char* text, int length);

  const char* name_;
  bool tried_ = false;   // whether the file was opened once for the mapping
  int fd_ = -1;          // kept open while mapped
  char* map_ = nullptr;  // the file's first page, shared with the file
  long length_ = 0;      // the file's length while mapped
};

}  // namespace pitchtrack
