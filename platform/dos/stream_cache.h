// The cache, as DOS had its buffers: the streams of a file's reads and
// writes pass through the fixed pool of a BlockCache (BlockCache::kMemoryBytes
// in all, outside the bounded heap).
//
// A file opened not shared is this program's alone, and only such a file is
// cached. A file opened shared, a device or pipe, or a file this program has
// opened twice (the later open turns the cache off for both) is read and
// written directly. A stream is kStreamLength reads (or writes) in a row,
// each beginning where the one before ended; anything else goes to the host
// call by call, so that a single or scattered transfer is seen by the host
// at once. Its rules:
//   - A read of a stream is served from a window read ahead of it, up to
//     kMaxReadAhead blocks in one host call; a read elsewhere, and a write
//     into the window, drops the window. A read that reaches gathered bytes
//     hands them to the host first, so every read sees every write. A read
//     within the block the one before it was served from is a copy and
//     nothing more (the file's one memo of its last block).
//   - A write of a stream is gathered, and the gathered bytes go to the host
//     in one large write when the buffer fills, when a write lands
//     elsewhere, at a read reaching them, at a write of 0 bytes (which then
//     cuts the file), a commit, the close, a call naming the file (its stamp
//     and attributes then include them), and when the services are
//     destroyed (the program's orderly end). When every gather buffer is
//     taken, the write goes to the host at once. A commit ends the stream.
//     A seek from the end counts the gathered bytes in the file's size.
//   - Gathered bytes that reach the host have their way to the disk started
//     at once (HostCalls::StartWriteBack), so that the commit after a long
//     stream waits for little; it is advice only, and whatever it meets the
//     commit reports.
//   - A gathered write has its room: its disk space is reserved first
//     (fallocate, keeping the size) in steps of kReserveStep. A reservation
//     that does not fit (a nearly full disk, a quota), or would pass the
//     process's file-size limit, sends the write to the host at once, so a
//     full disk is still seen at the exact byte where it fills. The failure
//     is remembered: the file's next reservation asks for half the step,
//     and once even kMinReserveStep failed (or the file system has no
//     reservations) the open file reserves no more, so a nearly full disk
//     never costs a failing reservation per write. Space reserved beyond
//     the end is given back at the close.
//   - A gathered write that fails when it reaches the host (an I/O error,
//     which goes to the INT 24h chain then, or a full disk after all) is
//     reported by the next call on the handle, and by every commit and the
//     close of the file after it: never lost, as a kernel reports a failed
//     write-back at fsync. The bytes that failed are given up.
//   - A process that dies without its orderly end (killed, or _exit) loses
//     what was gathered and not yet handed to the host, as DOS lost its
//     buffers when the machine stopped; what a commit wrote is on disk.
#ifndef TSFX_PLATFORM_DOS_STREAM_CACHE_H_
#define TSFX_PLATFORM_DOS_STREAM_CACHE_H_

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "platform/dos/block_cache.h"
#include "platform/dos/dos_services.h"
#include "platform/dos/host_runner.h"

namespace tsfx::platform {

class HostFile;

// The reads or writes in a row, each continuing the one before, after which
// a file is taken to stream; the blocks read ahead at most; and the step of
// space reservations.
inline constexpr uint32_t kStreamLength = 32;
inline constexpr uint32_t kMaxReadAhead = 16;
inline constexpr uint64_t kReserveStep = uint64_t{4} << 20;
inline constexpr uint64_t kMinReserveStep = uint64_t{64} << 10;

// One direction of a file's transfers: where the last one ended (none once
// the run is cut), and how many in a row each continued the one before.
struct StreamRun {
  std::optional<uint64_t> end;
  uint32_t length = 0;

  // Counts a transfer beginning at position; false when it starts a new run.
  bool Continue(uint64_t position) {
    const bool continues = end == position;
    length = continues ? length + 1 : 0;
    return continues;
  }
  bool streaming() const { return length >= kStreamLength; }
};

// The bytes [start, end) read ahead into the file's blocks 0, 1, ... of the
// pool, and the block the last read was served from: its bytes, the file's
// bytes [block_start, block_end) they are, and the pool's generation when it
// was found; the bytes are good while that stands.
struct ReadWindow {
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t read_ahead = 1;  // blocks to read at the next load
  bool held = false;        // the pool holds blocks of the file
  const uint8_t* block = nullptr;
  uint64_t block_start = 0;
  uint64_t block_end = 0;
  uint64_t block_generation = 0;
};

// The gathered bytes [start, end), in a buffer of the pool.
struct Gathered {
  uint8_t* buffer = nullptr;
  uint64_t start = 0;
  uint64_t end = 0;
  bool Overlaps(uint64_t from, uint64_t to) const {
    return buffer != nullptr && from < end && start < to;
  }
};

// The disk space [start, end) reserved by the open, and what its failures
// taught: the step of the next reservation, halved when one does not fit;
// once even kMinReserveStep failed, or the file system has none, no more are
// tried. failed: the host may have kept part of a failed one beyond the
// file's end, which the write-through that follows gives back.
struct Reservation {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t step = kReserveStep;
  bool unsupported = false;
  bool exhausted = false;
  bool failed = false;
};

// The cache's state of one open file.
struct FileStream {
  bool cached = false;  // whether its bytes pass through the cache
  uint32_t serial = 0;  // its name in the pool
  StreamRun reads{0};
  StreamRun writes;
  ReadWindow window;
  Gathered gathered;
  Reservation reservation;
  // A failed write-back: for the next call on the file, and for every
  // commit and the close.
  std::optional<DosResult> pending_failure;
  std::optional<DosResult> write_back_failure;

  std::optional<DosResult> TakePendingFailure() {
    if (!pending_failure) return std::nullopt;
    return std::exchange(pending_failure, std::nullopt);
  }
};

class StreamCache {
 public:
  explicit StreamCache(HostRunner& host) : host_(&host) {}
  StreamCache(const StreamCache&) = delete;
  StreamCache& operator=(const StreamCache&) = delete;

  // Names the file in the pool, and caches it when cached is true and the
  // pool's memory can be had.
  void Attach(FileStream& stream, bool cached);

  // Serves a read of a stream from the block the one before it was served
  // from; false (nothing done) when it is not such a read. Only a read of a
  // stream found the block, and whatever ended the stream since, or touched
  // the window (a write into it, another read elsewhere), dropped it. No
  // gathered byte lies in the window: a write into it drops the window, and
  // a load hands over what the window would cover.
  bool ReadFromBlock(FileStream& stream, uint64_t& position, std::span<uint8_t> buffer) const {
    const ReadWindow& window = stream.window;
    if (window.block == nullptr || window.block_generation != blocks_.generation() ||
        position != stream.reads.end || position < window.block_start ||
        position + buffer.size() > window.block_end) {
      return false;
    }
    std::memcpy(buffer.data(), window.block + (position - window.block_start), buffer.size());
    ++stream.reads.length;
    position += buffer.size();
    stream.reads.end = position;
    return true;
  }
  // A read (of at most one transfer) of a cached file.
  DosResult Read(HostFile& file, std::span<uint8_t> buffer);
  // A write (of at most one transfer, within the file pointer) of a cached file.
  DosResult Write(HostFile& file, std::span<const uint8_t> data);
  // The write of 0 bytes, of any file: hands the gathered bytes over, then cuts.
  DosResult Truncate(HostFile& file);
  // Writes the gathered bytes to the host; their failure, which every later
  // commit and the close also report.
  std::optional<DosResult> Flush(HostFile& file);
  // Flush on behalf of a later call on the file: a failure waits for it.
  void HandOver(HostFile& file);
  // Turns the cache off for the file (another open of it in this program).
  void Uncache(HostFile& file);
  // The last close of a cached file: gives back its reservation and blocks.
  void Detach(HostFile& file);
  // Whether any file has gathered bytes.
  bool any_gathered() const { return blocks_.gather_buffers_in_use() > 0; }

 private:
  // Serves a read of a stream from the window, loading it as need be.
  DosResult ReadWindowed(HostFile& file, std::span<uint8_t> buffer);
  // Replaces the file's window by the bytes from start on, as many blocks
  // as its read-ahead has grown to, in one host call.
  HostOutcome LoadWindow(HostFile& file, uint64_t start);
  void DropWindow(FileStream& stream);
  // Whether the disk space of [position, position + count) is reserved,
  // reserving it if need be; false when it cannot be.
  bool Reserve(HostFile& file, uint64_t position, size_t count);
  // Gives back the space reserved beyond the file's end (with always, also
  // when no reservation is known to have succeeded).
  void ReleaseReservation(HostFile& file, bool always = false);

  HostRunner* host_;
  BlockCache blocks_;
  uint32_t next_serial_ = 1;
};

}  // namespace tsfx::platform

#endif  // TSFX_PLATFORM_DOS_STREAM_CACHE_H_
