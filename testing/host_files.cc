/*
 * Handles real host files for tests: a scratch directory that lives as long as its object,
 * whole-file reads and writes, and changes to one byte or to the immutable flag.
 */
#include "testing/host_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tsfx::testing {

ScratchDirectory::ScratchDirectory(Enter enter) {
  char templ[] = "/tmp/tsfx-XXXXXX";
  const char* made = ::mkdtemp(templ);
  if (made == nullptr) std::abort();
  path_ = made;
  if (enter == Enter::kYes) {
    // Stays empty when the directory is not entered, which tells the destructor to leave the
    // working directory alone.
    previous_ = std::filesystem::current_path().string();
    std::filesystem::current_path(path_);
  }
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  // Steps out before the removal; the error_code overloads report failures without throwing from
  // the destructor.
  if (!previous_.empty()) std::filesystem::current_path(previous_, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::vector<uint8_t> ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteHostFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

bool HostFileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int64_t HostFileSize(const std::string& path) {
  struct stat st;
  // -1 tells a failed stat from an empty file, which gives 0.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void CorruptByte(const std::string& path, int64_t offset, uint8_t value) {
  // Opening for both in and out keeps the existing bytes, where out alone would truncate the file.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(offset);
  f.put(static_cast<char>(value));
}

bool SetImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // Changes one bit of the flags just read, so the file's other attributes survive. Setting it
    // needs privilege and file system support, else the result is false.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

}  // namespace tsfx::testing
