// DOS services that can lose power, for the tests of what survives a power
// cut.
//
// Wraps other services (HostDos over a scratch directory) and forwards every
// call. Beside that it keeps, for the files of one host directory, what a
// journaling file system would have on disk:
//   - a file's data as of its last commit (68h, or the close of a duplicated
//     handle, which commits as it did for older DOS programs); a file created
//     and never committed holds nothing;
//   - the directory's entries as of its last commit: a commit of any file in
//     the directory writes the directory too (the host commits the file and
//     its directory), so a create, rename or delete survives only when some
//     file of the directory was committed after it.
// A power cut puts the directory in that state: every file of it is removed
// and the committed entries are written back with their committed data, as
// new files, so that handles the wrapped services still hold reach none of
// them. Files of other directories are not modelled.
//
// Calls are counted as FaultInjectingDos counts them for its crash: every
// service of the table, get time and get version included. Files that
// appear in the directory by other means (a test writing its scene) are
// taken as on disk the first time they are opened, or by MarkAllDurable.
#ifndef TSFX_TESTING_POWER_LOSS_DOS_H_
#define TSFX_TESTING_POWER_LOSS_DOS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos/dos_services.h"

namespace tsfx::testing {

class PowerLossDos : public platform::DosServicesWrapper {
 public:
  // directory: the host directory whose files are modelled; what it holds
  // now is taken as on disk.
  PowerLossDos(platform::DosServices* target, std::string directory);

  // Takes everything the directory holds now as on disk; no handle may be
  // open.
  void MarkAllDurable();
  // Just before the nth DOS call from now, the power goes: the directory is
  // left as it survives and the process ends with _exit(exit_code), nothing
  // else written. For a workload run in a child process.
  void CutPowerAtCall(int n, int exit_code);
  // The power goes now: the directory is left as it survives. The wrapped
  // services must not be used for its files afterwards.
  void CutPowerNow();

  // DOS calls counted so far.
  int calls() const { return calls_; }
  // Commits seen (68h and closes of duplicated handles) of modelled files.
  int commits() const { return commits_; }
  // The entries the directory would hold after a power cut now, with their
  // sizes.
  std::map<std::string, size_t> DurableEntries() const;

  platform::DosResult Create(const std::string& path, uint16_t attributes) override;
  platform::DosResult Open(const std::string& path, uint8_t mode) override;
  platform::DosResult Close(uint16_t handle) override;
  platform::DosResult Read(uint16_t handle, std::span<uint8_t> buffer) override;
  platform::DosResult Write(uint16_t handle, std::span<const uint8_t> data) override;
  platform::DosResult Delete(const std::string& path) override;
  platform::DosResult Seek(uint16_t handle, uint8_t origin, int32_t offset) override;
  platform::DosResult GetAttributes(const std::string& path) override;
  platform::DosResult GetFileStamp(const std::string& path, platform::FileStamp& stamp) override;
  platform::DosResult Duplicate(uint16_t handle) override;
  platform::DosResult Rename(const std::string& from, const std::string& to) override;
  platform::DosResult Commit(uint16_t handle) override;
  platform::DosResult SetHandleCount(uint16_t count) override;
  platform::DosResult TakeLease(uint16_t handle) override;
  platform::DosResult GetLeaseState(uint16_t handle) override;
  platform::DosResult GetFileAccess(const std::string& path, platform::FileAccess& access) override;
  platform::DosResult SetFileAccess(const std::string& path,
                                    const platform::FileAccess& access) override;
  platform::DosTime GetTime() override;
  platform::DosVersion GetVersion() override;

 private:
  using FileId = int;
  struct OpenHandle {
    FileId file = 0;
    bool duplicate = false;
  };

  // Counts a DOS call; cuts the power before the armed one.
  void Count();
  // The name in the directory of the file a DOS path reaches now, if it is
  // one of the directory's files.
  std::optional<std::string> HostNameOf(const std::string& path);
  // The file under a name, known or adopted as on disk.
  FileId FileUnder(const std::string& name);
  // The file's present data become its data on disk, and the directory's
  // present entries its entries on disk.
  void CommitFile(FileId file);
  void NoteHandle(const platform::DosResult& result, FileId file, bool duplicate);

  std::string directory_;
  FileId next_file_ = 1;
  std::map<std::string, FileId> names_;          // the directory as it is now
  std::map<std::string, FileId> durable_names_;  // the directory as on disk
  std::map<FileId, std::vector<uint8_t>> durable_data_;
  std::map<uint16_t, OpenHandle> handles_;
  int calls_ = 0;
  int commits_ = 0;
  int cut_at_ = 0;
  int cut_exit_code_ = 0;
};

}  // namespace tsfx::testing

#endif  // TSFX_TESTING_POWER_LOSS_DOS_H_
