/*
 * Tracks which changes to one host directory have reached the disk. Each DOS service counts itself
 * first, so an armed cut strikes before the wrapped services see the call, then forwards, and the
 * calls that open, close, commit or change entries update the maps on success. Names map to file
 * ids and ids to committed bytes, so a rename moves an entry without touching its data. Changes
 * gather in names_ until CommitFile copies them to the durable maps, from which CutPowerNow
 * rebuilds the directory.
 */
#include "testing/power_loss_dos.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <utility>

#include "testing/host_files.h"

namespace tsfx::testing {

using platform::DosResult;

namespace {

// The regular files of a directory, by name.
std::vector<std::string> RegularFiles(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  // Lists the top level only; a directory that can't be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    if (entry.is_regular_file(error)) names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace

PowerLossDos::PowerLossDos(platform::DosServices* target, std::string directory)
    : DosServicesWrapper(target), directory_(std::move(directory)) {
  MarkAllDurable();
}

// Files get new ids here while handles_ stays as it was. A handle still open would carry an id no
// name has, and its commit would no longer refresh the file's data.
void PowerLossDos::MarkAllDurable() {
  names_.clear();
  durable_names_.clear();
  durable_data_.clear();
  for (const std::string& name : RegularFiles(directory_)) {
    const FileId file = next_file_++;
    names_[name] = file;
    durable_data_[file] = ReadHostFile(directory_ + "/" + name);
  }
  durable_names_ = names_;
}

void PowerLossDos::CutPowerAtCall(int n, int exit_code) {
  // Stored as an absolute count: with 5 calls made and n = 3, cut_at_ is 8, so two more calls go
  // through and the third doesn't. An n below 1 disarms the cut.
  cut_at_ = n < 1 ? 0 : calls_ + n;
  cut_exit_code_ = exit_code;
}

void PowerLossDos::CutPowerNow() {
  std::error_code ignored;
  for (const std::string& name : RegularFiles(directory_)) {
    std::filesystem::remove(directory_ + "/" + name, ignored);
  }
  for (const auto& [name, file] : durable_names_) {
    // An entry may be durable without data: create A, create B, commit B, and A comes back with 0
    // bytes.
    auto it = durable_data_.find(file);
    WriteHostFile(directory_ + "/" + name,
                  it == durable_data_.end() ? std::vector<uint8_t>{} : it->second);
  }
}

std::map<std::string, size_t> PowerLossDos::DurableEntries() const {
  std::map<std::string, size_t> entries;
  for (const auto& [name, file] : durable_names_) {
    auto it = durable_data_.find(file);
    entries[name] = it == durable_data_.end() ? 0 : it->second.size();
  }
  return entries;
}

void PowerLossDos::Count() {
  ++calls_;
  if (cut_at_ != 0 && calls_ == cut_at_) {
    CutPowerNow();
    ::_exit(cut_exit_code_);
  }
}

// Matches by device and inode, so the DOS path need not be spelled like the host name. It asks
// target() directly, which keeps these lookups out of the call count.
std::optional<std::string> PowerLossDos::HostNameOf(const std::string& path) {
  platform::FileStamp stamp;
  if (target()->GetFileStamp(path, stamp).carry) return std::nullopt;
  for (const std::string& name : RegularFiles(directory_)) {
    struct stat st {};
    if (::stat((directory_ + "/" + name).c_str(), &st) == 0 &&
        static_cast<uint64_t>(st.st_dev) == stamp.device &&
        static_cast<uint64_t>(st.st_ino) == stamp.inode) {
      return name;
    }
  }
  return std::nullopt;
}

PowerLossDos::FileId PowerLossDos::FileUnder(const std::string& name) {
  auto it = names_.find(name);
  if (it != names_.end()) return it->second;
  // A file written by other means: as on disk, entry and data.
  const FileId file = next_file_++;
  names_[name] = file;
  // Only this entry becomes durable; other uncommitted changes in names_ stay pending.
  durable_names_[name] = file;
  durable_data_[file] = ReadHostFile(directory_ + "/" + name);
  return file;
}

// Id 0 marks a handle on a file outside the model.
void PowerLossDos::CommitFile(FileId file) {
  if (file == 0) return;
  ++commits_;
  // The bytes come from the host file under its present name. A file already deleted has none, so
  // only the directory's entries are committed.
  for (const auto& [name, named] : names_) {
    if (named == file) durable_data_[file] = ReadHostFile(directory_ + "/" + name);
  }
  // Takes in pending creates, renames and deletes of the other files too, but not their data.
  durable_names_ = names_;
  // Data no name and no handle reaches any more are gone for good.
  std::set<FileId> live;
  for (const auto& [name, named] : durable_names_) live.insert(named);
  for (const auto& [handle, open] : handles_) live.insert(open.file);
  std::erase_if(durable_data_, [&](const auto& entry) { return live.count(entry.first) == 0; });
}

void PowerLossDos::NoteHandle(const DosResult& result, FileId file, bool duplicate) {
  if (!result.carry) handles_[result.ax] = {file, duplicate};
}

DosResult PowerLossDos::Create(const std::string& path, uint16_t attributes) {
  Count();
  const DosResult r = target()->Create(path, attributes);
  if (r.carry) return r;
  FileId file = 0;
  // Looked up after the call, since a new file has no stamp before it.
  if (const auto name = HostNameOf(path)) {
    auto it = names_.find(*name);
    if (it != names_.end()) {
      file = it->second;  // truncated: its data on disk stay until a commit
    } else {
      file = next_file_++;
      names_[*name] = file;
    }
  }
  NoteHandle(r, file, false);
  return r;
}

DosResult PowerLossDos::Open(const std::string& path, uint8_t mode) {
  Count();
  const DosResult r = target()->Open(path, mode);
  if (r.carry) return r;
  const auto name = HostNameOf(path);
  // Adopts an unknown file now, before anything written through this handle could pass for durable
  // data.
  NoteHandle(r, name ? FileUnder(*name) : 0, false);
  return r;
}

DosResult PowerLossDos::Close(uint16_t handle) {
  Count();
  const DosResult r = target()->Close(handle);
  if (r.carry) return r;
  auto it = handles_.find(handle);
  if (it == handles_.end()) return r;
  const OpenHandle open = it->second;
  // Must come before CommitFile, or this handle would still count as reaching the file and keep
  // its data from being dropped.
  handles_.erase(it);
  if (open.duplicate) CommitFile(open.file);
  return r;
}

DosResult PowerLossDos::Read(uint16_t handle, std::span<uint8_t> buffer) {
  Count();
  return target()->Read(handle, buffer);
}

DosResult PowerLossDos::Write(uint16_t handle, std::span<const uint8_t> data) {
  Count();
  // Nothing is noted here: CommitFile reads the contents back from the host, so uncommitted bytes
  // vanish in a cut.
  return target()->Write(handle, data);
}

DosResult PowerLossDos::Delete(const std::string& path) {
  Count();
  // Must be resolved first, as the path reaches no file once deleted. The durable entry stays, so
  // a cut before the next commit brings the file back.
  const auto name = HostNameOf(path);
  const DosResult r = target()->Delete(path);
  if (!r.carry && name) names_.erase(*name);
  return r;
}

DosResult PowerLossDos::Seek(uint16_t handle, uint8_t origin, int32_t offset) {
  Count();
  return target()->Seek(handle, origin, offset);
}

DosResult PowerLossDos::GetAttributes(const std::string& path) {
  Count();
  return target()->GetAttributes(path);
}

DosResult PowerLossDos::GetFileStamp(const std::string& path, platform::FileStamp& stamp) {
  Count();
  return target()->GetFileStamp(path, stamp);
}

DosResult PowerLossDos::Duplicate(uint16_t handle) {
  Count();
  const DosResult r = target()->Duplicate(handle);
  auto it = handles_.find(handle);
  // The new handle shares the original's file id; only its own close commits, not the original's.
  NoteHandle(r, it == handles_.end() ? 0 : it->second.file, true);
  return r;
}

DosResult PowerLossDos::Rename(const std::string& from, const std::string& to) {
  Count();
  const auto old_name = HostNameOf(from);
  const DosResult r = target()->Rename(from, to);
  if (r.carry || !old_name) return r;
  auto it = names_.find(*old_name);
  if (it == names_.end()) return r;
  const FileId file = it->second;
  names_.erase(it);
  // The id moves to the new name, or loses its name when the target lies outside the directory.
  // Until a commit, a cut restores the old name.
  if (const auto new_name = HostNameOf(to)) names_[*new_name] = file;
  return r;
}

DosResult PowerLossDos::Commit(uint16_t handle) {
  Count();
  const DosResult r = target()->Commit(handle);
  if (r.carry) return r;
  auto it = handles_.find(handle);
  if (it != handles_.end()) CommitFile(it->second.file);
  return r;
}

// The calls below change no data and no entry: counted, so that a cut can
// come before each of them, and passed on.
DosResult PowerLossDos::SetHandleCount(uint16_t count) {
  Count();
  return target()->SetHandleCount(count);
}

DosResult PowerLossDos::TakeLease(uint16_t handle) {
  Count();
  return target()->TakeLease(handle);
}

DosResult PowerLossDos::GetLeaseState(uint16_t handle) {
  Count();
  return target()->GetLeaseState(handle);
}

DosResult PowerLossDos::GetFileAccess(const std::string& path, platform::FileAccess& access) {
  Count();
  return target()->GetFileAccess(path, access);
}

DosResult PowerLossDos::SetFileAccess(const std::string& path, const platform::FileAccess& access) {
  Count();
  return target()->SetFileAccess(path, access);
}

platform::DosTime PowerLossDos::GetTime() {
  Count();
  return target()->GetTime();
}

platform::DosVersion PowerLossDos::GetVersion() {
  Count();
  return target()->GetVersion();
}

}  // namespace tsfx::testing
