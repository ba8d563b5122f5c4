#include "platform/textfile/text_file.h"

#include <algorithm>

namespace tsfx::platform {
namespace {

// The run time's one I/O result slot.
uint16_t pending_io_result = 0;

// A DOS write counts its bytes in CX.
constexpr size_t kMaxWrite = 0xFFFF;

bool IoResultPending() { return pending_io_result != 0; }

}  // namespace

uint16_t IoResult() {
  const uint16_t result = pending_io_result;
  pending_io_result = 0;
  return result;
}

void SetIoResult(uint16_t result) {
  if (!IoResultPending()) pending_io_result = result;
}

uint16_t TextFile::IoResultOf(const DosResult& failed) {
  if (failed.ax != dos_error::kFailOnInt24) return failed.ax;
  uint8_t code = dos_->TakeCriticalErrorCode();
  // The handler that answered "fail" was not the run time's own: the code
  // never reached it, so the failure can only be called general.
  if (code == 0) code = critical_error::kGeneralFailure;
  return static_cast<uint16_t>(kIoCriticalErrorBase + code);
}

// A result of 83 takes the code the run time's own INT 24h handler saw: only
// the code of this very call counts, never one an earlier failure left.
void TextFile::ForgetCriticalError() { (void)dos_->TakeCriticalErrorCode(); }

TextFile::~TextFile() {
  if (IsOpen()) (void)dos_->Close(*handle_);
}

void TextFile::Rewrite(const std::string& path) {
  if (IoResultPending()) return;
  // Rewriting an open file closes it first, as the classic run time did.
  if (IsOpen()) {
    (void)dos_->Close(*handle_);
    handle_.reset();
  }
  ForgetCriticalError();
  const DosResult created = dos_->Create(path, 0);
  if (created.carry) return SetIoResult(IoResultOf(created));
  handle_ = created.ax;
}

void TextFile::Write(std::string_view text) {
  WriteRaw(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void TextFile::WriteBytes(std::span<const uint8_t> bytes) { WriteRaw(bytes.data(), bytes.size()); }

void TextFile::WriteLineEnd() {
  static constexpr uint8_t kCrLf[] = {'\r', '\n'};
  WriteRaw(kCrLf, sizeof kCrLf);
}

void TextFile::Close() {
  if (IoResultPending()) return;
  if (!IsOpen()) return SetIoResult(kIoFileNotOpen);
  ForgetCriticalError();
  const DosResult closed = dos_->Close(*handle_);
  handle_.reset();  // DOS releases the handle whatever the close reports
  if (closed.carry) SetIoResult(IoResultOf(closed));
}

void TextFile::WriteRaw(const uint8_t* data, size_t size) {
  if (IoResultPending()) return;
  if (!IsOpen()) return SetIoResult(kIoFileNotOpen);
  // Nothing to write makes no DOS call: a DOS write of 0 bytes truncates.
  while (size > 0) {
    const size_t piece = std::min(size, kMaxWrite);
    ForgetCriticalError();
    const DosResult written = dos_->Write(*handle_, std::span<const uint8_t>(data, piece));
    if (written.carry) return SetIoResult(IoResultOf(written));
    if (written.ax != piece) return SetIoResult(kIoDiskWriteError);
    data += piece;
    size -= piece;
  }
}

}  // namespace tsfx::platform
