// Scratch directories and whole-file helpers on host paths, for the tests of
// every layer.
#ifndef TSFX_TESTING_HOST_FILES_H_
#define TSFX_TESTING_HOST_FILES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tsfx::testing {

// A fresh directory under /tmp, removed with everything in it at the end.
// Unless told otherwise it is the current directory while it lives.
class ScratchDirectory {
 public:
  enum class Enter : bool { kNo, kYes };
  explicit ScratchDirectory(Enter enter = Enter::kYes);
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory();

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previous_;  // empty when the directory was not entered
};

// Whole-file helpers on host paths (relative to the current directory).
std::vector<uint8_t> ReadHostFile(const std::string& path);
void WriteHostFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool HostFileExists(const std::string& path);
int64_t HostFileSize(const std::string& path);  // -1 when there is no such file
void CorruptByte(const std::string& path, int64_t offset, uint8_t value);
// Sets or clears the file's immutable attribute (chattr +i / -i); false
// where the file system or this process's rights allow neither.
bool SetImmutable(const std::string& path, bool on);

}  // namespace tsfx::testing

#endif  // TSFX_TESTING_HOST_FILES_H_
