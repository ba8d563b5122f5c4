#include "platform/dos/stream_cache.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/dos/host_file.h"

namespace tsfx::platform {
namespace {

constexpr size_t kBlockSize = BlockCache::kBlockSize;

uint32_t BlockOf(uint64_t offset) { return static_cast<uint32_t>(offset / kBlockSize); }

HostOutcome Answered(const DosResult& answer) {
  HostOutcome outcome;
  outcome.answer = answer;
  return outcome;
}

}  // namespace

void StreamCache::Attach(FileStream& stream, bool cached) {
  stream.serial = next_serial_++;
  // Without the memory of the cache (an address-space limit), every file is
  // read and written directly.
  stream.cached = cached && blocks_.Prepare();
}

DosResult StreamCache::Read(HostFile& file, std::span<uint8_t> buffer) {
  FileStream& stream = file.stream;
  const uint64_t position = file.position;
  if (!stream.reads.Continue(position)) {
    stream.window.read_ahead = 1;
    DropWindow(stream);
  }
  // What this read may see of the gathered bytes goes to the host first.
  if (stream.gathered.Overlaps(position, position + buffer.size())) {
    if (std::optional<DosResult> failed = Flush(file)) return *failed;
  }
  // Outside a stream, and at the edge of the file pointer, a read is one
  // host call of its own.
  if (!stream.reads.streaming() || position + buffer.size() > kPointerLimit) {
    return file.ReadDirect(buffer);
  }
  return ReadWindowed(file, buffer);
}

DosResult StreamCache::ReadWindowed(HostFile& file, std::span<uint8_t> buffer) {
  FileStream& stream = file.stream;
  ReadWindow& window = stream.window;
  const uint64_t position = file.position;
  size_t copied = 0;
  while (copied < buffer.size()) {
    const uint64_t at = position + copied;
    const uint8_t* block = nullptr;
    if (window.start <= at && at < window.end) {
      block = blocks_.Find(stream.serial, BlockOf(at - window.start));
    }
    if (block == nullptr) {
      HostOutcome loaded = LoadWindow(file, at);
      if (!loaded.ok()) return loaded.Failure();
      if (window.end <= at) break;  // the end of the file
      block = blocks_.Find(stream.serial, 0);
    }
    const size_t within = (at - window.start) % kBlockSize;
    const size_t length = static_cast<size_t>(
        std::min<uint64_t>({kBlockSize - within, buffer.size() - copied, window.end - at}));
    std::memcpy(buffer.data() + copied, block + within, length);
    copied += length;
    window.block = block;
    window.block_start = at - within;
    window.block_end = std::min(window.block_start + kBlockSize, window.end);
    window.block_generation = blocks_.generation();
  }
  file.position += copied;
  stream.reads.end = file.position;
  return DosOk(static_cast<uint16_t>(copied));  // at most one DOS transfer
}

HostOutcome StreamCache::LoadWindow(HostFile& file, uint64_t start) {
  FileStream& stream = file.stream;
  DropWindow(stream);
  stream.window.read_ahead = std::min(stream.window.read_ahead * 2, kMaxReadAhead);
  const uint64_t end = std::min(start + stream.window.read_ahead * kBlockSize, kPointerLimit);
  const auto count = static_cast<uint32_t>((end - start + kBlockSize - 1) / kBlockSize);
  if (stream.gathered.Overlaps(start, end)) {
    if (std::optional<DosResult> failed = Flush(file)) return Answered(*failed);
  }
  std::array<uint8_t*, kMaxReadAhead> blocks{};
  for (uint32_t i = 0; i < count; ++i) blocks[i] = blocks_.Claim(stream.serial, i);
  stream.window.held = true;
  const auto wanted = static_cast<size_t>(end - start);
  std::array<iovec, kMaxReadAhead> vectors{};
  size_t got = 0;
  while (got < wanted) {
    // The part still to read, from the block and offset where it stands.
    const size_t first = got / kBlockSize;
    size_t vector_count = 0;
    for (size_t i = first; i < count; ++i) {
      const size_t skip = i == first ? got % kBlockSize : 0;
      const size_t length = std::min(kBlockSize, wanted - i * kBlockSize) - skip;
      vectors[vector_count++] = iovec{blocks[i] + skip, length};
    }
    const auto offset = static_cast<off_t>(start + got);
    HostOutcome read = host_->Run([&] {
      return host_->calls().ReadAt(file.fd(), {vectors.data(), vector_count}, offset);
    });
    if (!read.ok()) {
      DropWindow(stream);
      return read;
    }
    if (read.value == 0) break;
    got += static_cast<size_t>(read.value);
  }
  stream.window.start = start;
  stream.window.end = start + got;
  return HostOutcome{};
}

void StreamCache::DropWindow(FileStream& stream) {
  if (stream.window.held) blocks_.DropFile(stream.serial);
  stream.window.held = false;
  stream.window.start = stream.window.end = 0;
  stream.window.block = nullptr;
}

DosResult StreamCache::Write(HostFile& file, std::span<const uint8_t> data) {
  FileStream& stream = file.stream;
  Gathered& gathered = stream.gathered;
  const uint64_t position = file.position;
  const uint64_t end = position + data.size();
  stream.writes.Continue(position);
  stream.writes.end.reset();
  if (position < stream.window.end && stream.window.start < end) DropWindow(stream);
  const bool joins = gathered.buffer != nullptr && gathered.start <= position &&
                     position <= gathered.end && end - gathered.start <= BlockCache::kGatherSize;
  bool gather = (joins || stream.writes.streaming()) && Reserve(file, position, data.size());
  if (gathered.buffer != nullptr && !(gather && joins)) {
    if (std::optional<DosResult> failed = Flush(file)) return *failed;
  }
  if (gather && gathered.buffer == nullptr) {
    gathered.buffer = blocks_.TakeGatherBuffer();
    gathered.start = gathered.end = position;
    gather = gathered.buffer != nullptr;
  }
  if (gather) {
    std::memcpy(gathered.buffer + (position - gathered.start), data.data(), data.size());
    gathered.end = std::max(gathered.end, end);
    file.position = end;
  } else {
    HostOutcome written = file.WriteDirect(data);
    if (!written.ok()) return written.Failure();
    // A reservation that failed on a nearly full disk may have kept what it
    // got beyond the file's end, starving every other file: nothing is
    // gathered now (it was written before this write), so all that lies
    // beyond the end is given back.
    if (stream.reservation.failed) {
      stream.reservation.failed = false;
      ReleaseReservation(file, /*always=*/true);
    }
  }
  stream.writes.end = file.position;
  return DosOk(static_cast<uint16_t>(file.position - position));  // at most one DOS transfer
}

DosResult StreamCache::Truncate(HostFile& file) {
  if (std::optional<DosResult> failed = Flush(file)) return *failed;
  HostOutcome truncated = file.Truncate(file.position);
  if (!truncated.ok()) return truncated.Failure();
  // The cut also frees the space reserved beyond it.
  Reservation& reservation = file.stream.reservation;
  DropWindow(file.stream);
  reservation.end = std::min(reservation.end, file.position);
  reservation.start = std::min(reservation.start, reservation.end);
  file.stream.writes.end.reset();
  return DosOk(0);
}

bool StreamCache::Reserve(HostFile& file, uint64_t position, size_t count) {
  Reservation& reservation = file.stream.reservation;
  const uint64_t end = position + count;
  if (reservation.start <= position && end <= reservation.end) return true;
  if (reservation.unsupported || reservation.exhausted) return false;
  // The kernel cuts a write short at the process's file-size limit, which a
  // reservation does not see: such a write goes to the host at once.
  const uint64_t limit = std::min(kPointerLimit, host_->calls().FileSizeLimit());
  if (end > limit) return false;
  const bool extends = reservation.start <= position && position <= reservation.end &&
                       reservation.start < reservation.end;
  const uint64_t from = extends ? reservation.end : position;
  const uint64_t to = std::min(limit, std::max(end, from + reservation.step));
  int result = 0;
  do {
    result =
        host_->calls().Reserve(file.fd(), static_cast<off_t>(from), static_cast<off_t>(to - from));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
      reservation.unsupported = true;
      return false;
    }
    // It did not fit. The write goes to the host at once, which gives back
    // what this reservation kept; a later one asks for half as much, and
    // once the smallest step failed, none is tried again.
    reservation.failed = true;
    if (reservation.step <= kMinReserveStep) {
      reservation.exhausted = true;
    } else {
      reservation.step = std::max(kMinReserveStep, reservation.step / 2);
    }
    return false;
  }
  if (!extends) reservation.start = from;
  reservation.end = to;
  return true;
}

void StreamCache::ReleaseReservation(HostFile& file, bool always) {
  Reservation& reservation = file.stream.reservation;
  if (reservation.end == 0 && !always) return;
  reservation.start = reservation.end = 0;
  // Truncating to the length the host holds frees what lies beyond it. The
  // file itself is unchanged, so a failure here costs only the space.
  HostFileInfo info;
  if (!host_->Fstat(file.fd(), info).ok()) return;
  (void)host_->calls().Truncate(file.fd(), info.size);
}

std::optional<DosResult> StreamCache::Flush(HostFile& file) {
  Gathered& gathered = file.stream.gathered;
  if (gathered.buffer == nullptr) return std::nullopt;
  // Taken off the file first, so that an INT 24h handler closing the file
  // meanwhile finds nothing more to write.
  uint8_t* const buffer = std::exchange(gathered.buffer, nullptr);
  const std::span<const uint8_t> bytes(buffer, gathered.end - gathered.start);
  HostOutcome written = file.WriteAll(bytes, gathered.start);
  blocks_.ReturnGatherBuffer(buffer);
  if (written.ok()) {
    (void)host_->calls().StartWriteBack(file.fd(), static_cast<off_t>(gathered.start),
                                        static_cast<off_t>(bytes.size()));
    return std::nullopt;
  }
  const DosResult failed = written.Failure();
  if (!failed.carry) return std::nullopt;  // "ignore": the bytes are given up
  file.stream.write_back_failure = failed;
  return failed;
}

void StreamCache::HandOver(HostFile& file) {
  if (std::optional<DosResult> failed = Flush(file)) file.stream.pending_failure = failed;
}

void StreamCache::Uncache(HostFile& file) {
  HandOver(file);
  ReleaseReservation(file);
  DropWindow(file.stream);
  file.stream.cached = false;
}

void StreamCache::Detach(HostFile& file) {
  ReleaseReservation(file, file.stream.reservation.failed);
  DropWindow(file.stream);
}

}  // namespace tsfx::platform
