/*
 * Builds and takes apart database file names and copies whole files. ForceExtension and
 * ExtendedNameFits both rely on HasExtension to find where an old extension starts, so that the
 * second predicts whether the first would cut anything. CopyWholeFile works through the file layer
 * with a buffer from the engine's heap and leaves its outcome in the global status.
 */
#include "engine/core/names.h"

#include <algorithm>
#include <utility>

#include "engine/core/engine_state.h"
#include "engine/core/isam_file.h"
#include "engine/core/status.h"

namespace tsfx::engine {
namespace {

void CutTo(std::string& s, size_t limit) {
  if (s.size() > limit) s.resize(limit);
}

bool IsDirectorySeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

void TrimBlanks(std::string& s) {
  const size_t end = s.find_last_not_of(' ');
  if (end == std::string::npos) {
    s.clear();
    return;
  }
  // A non-blank character exists here, so the search on the next line cannot return npos.
  s.erase(end + 1);
  s.erase(0, s.find_first_not_of(' '));
}

void SplitDatabaseName(std::string name, std::string& first, std::string& second) {
  CutTo(name, kMaxNameLength);
  const size_t semicolon = name.find(';');
  if (semicolon == std::string::npos) {
    TrimBlanks(name);
    first = name;
    second = name;
    return;
  }
  // A blank inside a part is part of its name: a directory may hold one.
  std::string before = name.substr(0, semicolon);
  // Only the first semicolon splits: "A;B;C" gives "A" and "B;C", and splitting the second part
  // again yields the third name.
  std::string after = name.substr(semicolon + 1);
  TrimBlanks(before);
  TrimBlanks(after);
  first = std::move(before);
  second = std::move(after);
}

bool HasExtension(std::string name, uint16_t& dot_pos) {
  CutTo(name, kMaxNameLength);
  dot_pos = 0;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  dot_pos = static_cast<uint16_t>(dot + 1);
  // dot_pos is set even when the answer is false: "D.X/F" gives 2 and false, because the dot
  // belongs to the directory.
  return std::none_of(name.begin() + static_cast<std::ptrdiff_t>(dot), name.end(),
                      IsDirectorySeparator);
}

std::string ForceExtension(std::string name, std::string ext) {
  CutTo(name, kMaxExtendedNameLength);
  CutTo(ext, kMaxExtendedNameLength);
  uint16_t dot_pos = 0;
  std::string result =
      HasExtension(name, dot_pos) ? name.substr(0, dot_pos) + ext : name + "." + ext;
  CutTo(result, kMaxExtendedNameLength);
  return result;
}

bool ExtendedNameFits(const std::string& name, const std::string& ext) {
  uint16_t dot_pos = 0;
  if (name.size() > kMaxExtendedNameLength) return false;
  // Without an extension the stem counts the dot to be added: 60 characters and "DAT" make 61 + 3
  // = 64 and fit, 61 characters do not.
  const size_t stem = HasExtension(name, dot_pos) ? size_t{dot_pos} : name.size() + 1;
  return stem + ext.size() <= kMaxExtendedNameLength;
}

uint32_t CopyBufferSize(uint32_t largest_free) {
  if (largest_free >= kMaxCopyBuffer) return kMaxCopyBuffer;
  if (largest_free < kCopyBlock) return 0;
  // Whole blocks only: 5000 free bytes give 2 blocks, 4096 bytes.
  return largest_free / kCopyBlock * kCopyBlock;
}

void CopyWholeFile(std::string source, std::string dest, bool delete_source) {
  CutTo(source, kMaxNameLength);
  CutTo(dest, kMaxNameLength);
  IsamFile from;
  IsamFile to;
  InitFile(from, source);
  InitFile(to, dest);

  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  // Frees the buffer, closes both files (failures ignored), reports code.
  auto clean_up = [&](int16_t code) {
    if (buffer != nullptr) Engine.heap->Free(buffer, size);
    if (from.is_open()) CloseFile(from);
    if (to.is_open()) CloseFile(to);
    Fail(code);
  };

  if (!OpenFile(from, /*shared=*/false, /*readOnly=*/true)) return;
  if (!CreateFile(to)) return clean_up(IsamError);
  size = CopyBufferSize(Engine.heap->LargestFree());
  if (size == 0) return clean_up(kErrNoMemoryForCopy);
  buffer = static_cast<uint8_t*>(Engine.heap->Allocate(size));
  if (buffer == nullptr) return clean_up(kErrNoMemoryForCopy);

  for (;;) {
    uint16_t got = 0;
    // The cast loses nothing, since size is at most 63488.
    if (!ReadFile(from, buffer, static_cast<uint16_t>(size), got)) return clean_up(IsamError);
    if (got == 0) break;
    if (!WriteFile(to, buffer, got)) return clean_up(IsamError);
  }
  Engine.heap->Free(buffer, size);
  // A null buffer tells clean_up that there is nothing left to free if a later step fails.
  buffer = nullptr;

  if (!CloseFile(from)) return clean_up(IsamError);
  // The copy and its directory entry reach the disk before the source may
  // go: a power cut in between must leave one of the two whole.
  if (delete_source) {
    bool done = false;
    if (!CommitFile(to, done, /*no_reopen=*/false)) return clean_up(IsamError);
  }
  if (!CloseFile(to)) return clean_up(IsamError);
  if (delete_source) DeleteFile(from);
}

}  // namespace tsfx::engine
