// The cache of the host DOS services: streams read ahead and gathered, and
// every DOS call still answering as it did without them. Host-level faults
// are injected below the cache, through the HostCalls seam.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/dos/block_cache.h"
#include "platform/dos/host_dos.h"
#include "platform/dos/host_runner.h"
#include "testing/dos_support.h"

namespace tsfx::platform {
namespace {

using testing::Bytes;
using testing::HostFileSize;
using testing::ReadHostFile;
using testing::RunInChild;
using testing::WriteHostFile;

constexpr size_t kRecord = 221;

// The host calls, counted, with faults and a disk of a given capacity.
class ScriptedHostCalls : public HostCalls {
 public:
  ssize_t ReadAt(int fd, std::span<const iovec> buffers, off_t offset) override {
    ++reads;
    return HostCalls::ReadAt(fd, buffers, offset);
  }
  ssize_t WriteAt(int fd, std::span<const iovec> data, off_t offset) override {
    ++writes;
    if (fail_write_at > 0 && writes == fail_write_at) return errno = write_errno, -1;
    size_t total = 0;
    for (const iovec& v : data) total += v.iov_len;
    if (static_cast<uint64_t>(offset) + total > capacity) {
      // The disk fills here: what fits is written, then nothing.
      if (static_cast<uint64_t>(offset) >= capacity) return errno = ENOSPC, -1;
      const iovec head{
          data[0].iov_base,
          std::min(data[0].iov_len, static_cast<size_t>(capacity - static_cast<uint64_t>(offset)))};
      return HostCalls::WriteAt(fd, {&head, 1}, offset);
    }
    return HostCalls::WriteAt(fd, data, offset);
  }
  int Reserve(int fd, off_t offset, off_t length) override {
    ++reserves;
    if ((fail_reserve_at > 0 && reserves == fail_reserve_at) ||
        static_cast<uint64_t>(offset + length) > capacity) {
      // As a nearly full file system may: part of the range is allocated,
      // and the call fails all the same.
      if (keep_part_on_failure) (void)HostCalls::Reserve(fd, offset, length / 2);
      return errno = ENOSPC, -1;
    }
    const int result = HostCalls::Reserve(fd, offset, length);
    if (result != 0) ++reserve_failures;
    return result;
  }

  int StartWriteBack(int fd, off_t offset, off_t length) override {
    write_backs.emplace_back(offset, length);
    if (fail_write_backs) return errno = EIO, -1;
    return HostCalls::StartWriteBack(fd, offset, length);
  }

  int reads = 0;
  int writes = 0;
  int reserves = 0;
  int reserve_failures = 0;                          // of the real calls
  std::vector<std::pair<off_t, off_t>> write_backs;  // offset, length
  bool fail_write_backs = false;
  int fail_write_at = 0;  // the nth host write fails with write_errno
  int write_errno = EIO;
  int fail_reserve_at = 0;  // the nth reservation fails with ENOSPC
  bool keep_part_on_failure = false;
  uint64_t capacity = UINT64_MAX;
};

std::string Record(int n) {
  std::string record(kRecord, static_cast<char>('A' + n % 26));
  record.replace(0, std::to_string(n).size(), std::to_string(n));
  return record;
}

class HostCacheTest : public ::testing::Test {
 protected:
  uint16_t MustCreate(const std::string& path) {
    const DosResult r = dos_.Create(path, 0);
    EXPECT_THAT(r, DosOk());
    return r.ax;
  }
  uint16_t MustOpen(const std::string& path, uint8_t mode) {
    const DosResult r = dos_.Open(path, mode);
    EXPECT_THAT(r, DosOk());
    return r.ax;
  }
  // Writes records first .. first + count - 1 at the handle's position;
  // what was acknowledged is appended to model.
  void WriteRecords(uint16_t h, int first, int count, std::string* model = nullptr) {
    for (int n = first; n < first + count; ++n) {
      const std::string record = Record(n);
      const DosResult r = dos_.Write(h, Bytes(record));
      ASSERT_THAT(r, DosAx(kRecord)) << "record " << n;
      if (model != nullptr) *model += record;
    }
  }
  std::string Read(uint16_t h, size_t count) {
    std::string bytes(count, '\0');
    const DosResult r = dos_.Read(h, {reinterpret_cast<uint8_t*>(bytes.data()), count});
    EXPECT_THAT(r, DosOk());
    bytes.resize(r.carry ? 0 : r.ax);
    return bytes;
  }
  uint32_t SeekTo(uint16_t h, uint8_t origin, int32_t offset) {
    const DosResult r = dos_.Seek(h, origin, offset);
    EXPECT_THAT(r, DosOk());
    return uint32_t{r.dx} << 16 | r.ax;
  }

  testing::ScratchDirectory scratch_;
  ScriptedHostCalls calls_;
  HostDos dos_{calls_};
};

// --- Streams ---------------------------------------------------------------

TEST_F(HostCacheTest, StreamOfWritesReachesTheHostInLargeWrites) {
  const uint16_t h = MustCreate("STREAM.DAT");
  std::string model;
  WriteRecords(h, 0, 5000, &model);  // about 1.1 MB
  EXPECT_THAT(dos_.Close(h), DosOk());
  EXPECT_EQ(ReadHostFile("STREAM.DAT"), model);
  // The stream's first writes go through one by one, then 256 KiB at a time.
  EXPECT_LE(calls_.writes, static_cast<int>(HostDos::kStreamLength) + 6);
  EXPECT_LE(calls_.reserves, 2);
}

TEST_F(HostCacheTest, SequentialReadsAreReadAheadAndGiveTheSameBytes) {
  std::string model;
  for (int n = 0; n < 5000; ++n) model += Record(n);
  WriteHostFile("SEQ.DAT", model);
  const uint16_t h = MustOpen("SEQ.DAT", open_mode::kReadOnly);
  std::string back;
  for (std::string part; !(part = Read(h, kRecord)).empty();) back += part;
  EXPECT_EQ(back, model);
  EXPECT_LE(calls_.reads, static_cast<int>(HostDos::kStreamLength) + 12);
  // A read elsewhere ends the stream and is read as asked.
  SeekTo(h, seek_origin::kStart, 7 * kRecord);
  EXPECT_EQ(Read(h, kRecord), Record(7));
}

// Streams of small reads are served from the block the read before used:
// a write of the handle into that block, and other files' streams taking
// the pool's blocks, must still be seen by the next read.
TEST_F(HostCacheTest, StreamOfSmallReadsSeesWritesAndLostBlocks) {
  std::mt19937 random(7);
  // More files than the pool has blocks for their windows.
  std::vector<std::string> models(10);
  std::vector<uint16_t> handles;
  for (size_t f = 0; f < models.size(); ++f) {
    for (int n = 0; n < 6000; ++n) models[f] += Record(n + static_cast<int>(f));  // 1.3 MB
    const std::string name = "SMALL" + std::to_string(f) + ".DAT";
    WriteHostFile(name, models[f]);
    handles.push_back(MustOpen(name, open_mode::kReadWrite));
  }
  std::vector<uint32_t> positions(models.size(), 0);
  for (int step = 0; step < 100000; ++step) {
    // Mostly one file at a time, so that its reads form a stream, and at
    // times another one, whose read-ahead takes blocks from the pool.
    const size_t f = random() % 4 == 0 ? random() % models.size() : 0;
    std::string& model = models[f];
    uint32_t& position = positions[f];
    if (position + 400 > model.size()) position = 0;
    SeekTo(handles[f], seek_origin::kStart, static_cast<int32_t>(position));
    if (random() % 40 == 0) {
      // A write just behind, at or just ahead of the read position.
      const auto behind = static_cast<uint32_t>(random() % 300);
      const auto ahead = static_cast<uint32_t>(random() % 300);
      const uint32_t at = position - std::min(position, behind) + ahead;
      const std::string bytes = Record(step).substr(0, 1 + random() % 60);
      SeekTo(handles[f], seek_origin::kStart, static_cast<int32_t>(at));
      ASSERT_THAT(dos_.Write(handles[f], Bytes(bytes)), DosAx(bytes.size()));
      model.replace(at, bytes.size(), bytes);
      SeekTo(handles[f], seek_origin::kStart, static_cast<int32_t>(position));
    }
    const size_t count = 1 + random() % 221;
    ASSERT_EQ(Read(handles[f], count), model.substr(position, count)) << "step " << step;
    position += static_cast<uint32_t>(count);
  }
  for (size_t f = 0; f < models.size(); ++f) {
    EXPECT_THAT(dos_.Close(handles[f]), DosOk());
    EXPECT_EQ(ReadHostFile("SMALL" + std::to_string(f) + ".DAT"), models[f]);
  }
}

// The disk starts writing a stream's gathered bytes as they reach the host,
// so that the commit finds little left to write; that start is advice only.
TEST_F(HostCacheTest, GatheredWritesStartTheirWriteBackAsTheyReachTheHost) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    calls_.write_backs.clear();
    calls_.fail_write_backs = fail;
    const std::string name = fail ? "BACKFAIL.DAT" : "BACK.DAT";
    const uint16_t h = MustCreate(name);
    std::string model;
    WriteRecords(h, 0, 5000, &model);
    EXPECT_THAT(dos_.Commit(h), DosOk());
    EXPECT_THAT(dos_.Close(h), DosOk());
    EXPECT_EQ(ReadHostFile(name), model);
    // One start for every gathered write, together the stream's gathered
    // part: from where gathering began to the end, in order.
    ASSERT_GE(calls_.write_backs.size(), 4u);
    off_t next = calls_.write_backs.front().first;
    EXPECT_EQ(next, static_cast<off_t>(HostDos::kStreamLength * kRecord));
    for (const auto& [offset, length] : calls_.write_backs) {
      EXPECT_EQ(offset, next);
      next = offset + length;
    }
    EXPECT_EQ(next, static_cast<off_t>(model.size()));
  }
}

TEST_F(HostCacheTest, ScatteredWritesAndSingleWritesGoToTheHostAtOnce) {
  const uint16_t h = MustCreate("SCATTER.DAT");
  for (size_t n = 100; n > 0; --n) {
    SeekTo(h, seek_origin::kStart, static_cast<int32_t>(n * kRecord));
    ASSERT_THAT(dos_.Write(h, Bytes(Record(static_cast<int>(n)))), DosAx(kRecord));
    EXPECT_EQ(ReadHostFile("SCATTER.DAT").substr(n * kRecord, kRecord),
              Record(static_cast<int>(n)));
  }
  EXPECT_EQ(calls_.reserves, 0);
}

// --- Read your writes --------------------------------------------------------

TEST_F(HostCacheTest, ReadsAndSeeksSeeTheGatheredWrites) {
  const uint16_t h = MustCreate("RYW.DAT");
  std::string model;
  WriteRecords(h, 0, 200, &model);
  const struct {
    int32_t at;
    size_t count;
  } cases[] = {
      {0, kRecord},                              // written through
      {150 * kRecord, kRecord},                  // gathered
      {20 * kRecord + 7, 40 * kRecord},          // across both
      {199 * kRecord + 100, 1000},               // to the end and no further
      {static_cast<int32_t>(model.size()), 10},  // at the end
  };
  for (const auto& c : cases) {
    SeekTo(h, seek_origin::kStart, c.at);
    EXPECT_EQ(Read(h, c.count), model.substr(static_cast<size_t>(c.at), c.count)) << c.at;
  }
  EXPECT_EQ(SeekTo(h, seek_origin::kEnd, 0), model.size());
}

TEST_F(HostCacheTest, WriteOfZeroBytesCutsGatheredBytesToo) {
  const uint16_t h = MustCreate("CUT.DAT");
  std::string model;
  WriteRecords(h, 0, 100, &model);
  SeekTo(h, seek_origin::kStart, 90 * kRecord + 3);
  EXPECT_THAT(dos_.Write(h, {}), DosAx(0));
  model.resize(90 * kRecord + 3);
  EXPECT_EQ(ReadHostFile("CUT.DAT"), model);
  EXPECT_EQ(SeekTo(h, seek_origin::kEnd, 0), model.size());
  // Growing it again past a hole reads zeros there.
  SeekTo(h, seek_origin::kStart, 95 * kRecord);
  WriteRecords(h, 95, 50);
  model.resize(95 * kRecord, '\0');
  for (int n = 95; n < 145; ++n) model += Record(n);
  SeekTo(h, seek_origin::kStart, 0);
  std::string back;
  for (std::string part; !(part = Read(h, 4000)).empty();) back += part;
  EXPECT_EQ(back, model);
}

// Random reads, writes, seeks, cuts and commits against a string.
TEST_F(HostCacheTest, RandomWorkloadMatchesAPlainFile) {
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const std::string name = "RANDOM" + std::to_string(seed) + ".DAT";
    const uint16_t h = MustCreate(name);
    std::string model;
    uint32_t position = 0;
    for (int step = 0; step < 400; ++step) {
      const auto op = random() % 10;
      if (op < 2) {  // a jump somewhere, at times beyond the end
        position = static_cast<uint32_t>(random() % (model.size() + 3000));
        ASSERT_EQ(SeekTo(h, seek_origin::kStart, static_cast<int32_t>(position)), position);
      } else if (op < 6) {  // a run of writes
        const int run = 1 + static_cast<int>(random() % 80);
        for (int i = 0; i < run; ++i) {
          const std::string bytes = Record(step * 100 + i).substr(0, 1 + random() % kRecord);
          ASSERT_THAT(dos_.Write(h, Bytes(bytes)), DosAx(bytes.size()));
          if (model.size() < position) model.resize(position, '\0');
          model.replace(position, bytes.size(), bytes);
          position += static_cast<uint32_t>(bytes.size());
        }
      } else if (op < 9) {  // a run of reads
        const int run = 1 + static_cast<int>(random() % 80);
        for (int i = 0; i < run; ++i) {
          const size_t count = 1 + random() % 3000;
          const std::string expected =
              position < model.size() ? model.substr(position, count) : std::string();
          ASSERT_EQ(Read(h, count), expected) << "step " << step;
          position += static_cast<uint32_t>(expected.size());
        }
      } else if (random() % 2 == 0) {
        ASSERT_THAT(dos_.Write(h, {}), DosAx(0));
        model.resize(position, '\0');
      } else {
        ASSERT_THAT(dos_.Commit(h), DosOk());
      }
      ASSERT_EQ(SeekTo(h, seek_origin::kEnd, 0), model.size());
      SeekTo(h, seek_origin::kStart, static_cast<int32_t>(position));
    }
    EXPECT_THAT(dos_.Close(h), DosOk());
    EXPECT_EQ(ReadHostFile(name), model);
  }
}

// --- Coherence ----------------------------------------------------------------

TEST_F(HostCacheTest, SharedFileIsWrittenAtOnce) {
  WriteHostFile("SHARED.DAT", "");
  const uint16_t h = MustOpen("SHARED.DAT", open_mode::kReadWrite | open_mode::kShareDenyNone);
  for (size_t n = 0; n < 100; ++n) {
    ASSERT_THAT(dos_.Write(h, Bytes(Record(static_cast<int>(n)))), DosAx(kRecord));
    ASSERT_EQ(HostFileSize("SHARED.DAT"), static_cast<int64_t>((n + 1) * kRecord));
  }
}

TEST_F(HostCacheTest, DuplicateAndASecondOpenSeeEveryWrite) {
  WriteHostFile("TWO.DAT", "");
  const uint16_t shared = MustOpen("TWO.DAT", open_mode::kReadOnly | open_mode::kShareDenyNone);
  const uint16_t h = MustOpen("TWO.DAT", open_mode::kReadWrite);
  const DosResult dup = dos_.Duplicate(h);
  ASSERT_THAT(dup, DosOk());
  std::string model;
  WriteRecords(dup.ax, 0, 100, &model);
  SeekTo(h, seek_origin::kStart, 60 * kRecord);
  EXPECT_EQ(Read(h, kRecord), Record(60));       // the duplicate shares the open file
  EXPECT_EQ(Read(shared, model.size()), model);  // the second open reads the host
  EXPECT_EQ(ReadHostFile("TWO.DAT"), model);
}

TEST_F(HostCacheTest, CallNamingTheFileSeesItsGatheredWrites) {
  const uint16_t h = MustCreate("NAMED.DAT");
  WriteRecords(h, 0, 100);
  FileStamp stamp;
  ASSERT_THAT(dos_.GetFileStamp("NAMED.DAT", stamp), DosOk());
  EXPECT_EQ(stamp.size, 100 * kRecord);
  EXPECT_EQ(HostFileSize("NAMED.DAT"), static_cast<int64_t>(100 * kRecord));
}

// --- Full disk, reservations, the 4 GiB limit -----------------------------------

// The disk fills at odd bytes: each stream is cut at exactly that byte,
// and all it acknowledged is in the file.
TEST_F(HostCacheTest, FullDiskIsSeenAtTheExactByte) {
  for (const uint64_t capacity : {uint64_t{5000}, uint64_t{300000 + 37}, uint64_t{4u << 20}}) {
    SCOPED_TRACE(capacity);
    calls_.capacity = capacity;
    const uint16_t h = MustCreate("FULL.DAT");
    std::string model;
    for (int n = 0;; ++n) {
      const std::string record = Record(n);
      const DosResult r = dos_.Write(h, Bytes(record));
      ASSERT_THAT(r, DosOk());
      model += record.substr(0, r.ax);
      if (r.ax < kRecord) break;
    }
    EXPECT_EQ(model.size(), capacity);
    EXPECT_THAT(dos_.Write(h, Bytes("more")), DosAx(0));
    EXPECT_THAT(dos_.Close(h), DosOk());
    EXPECT_EQ(ReadHostFile("FULL.DAT"), model);
  }
}

TEST_F(HostCacheTest, FileSizeLimitCutsAStreamAtTheLimit) {
  const int code = RunInChild([] {
    HostDos dos;
    const rlimit limit{100000, 100000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
    const uint16_t h = dos.Create("LIMIT.DAT", 0).ax;
    uint64_t total = 0;
    for (int n = 0;; ++n) {
      const DosResult r = dos.Write(h, Bytes(Record(n)));
      if (r.carry) return 2;
      total += r.ax;
      if (r.ax < kRecord) break;
    }
    if (dos.Close(h).carry) return 3;
    return total == 100000 ? 0 : 4;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(HostFileSize("LIMIT.DAT"), 100000);
}

TEST_F(HostCacheTest, FailedReservationWritesThroughAndLosesNothing) {
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    calls_.reserves = 0;
    calls_.fail_reserve_at = n;
    const uint16_t h = MustCreate("RESERVE.DAT");
    std::string model;
    WriteRecords(h, 0, 40000, &model);  // 8.8 MB: a few reservations
    EXPECT_THAT(dos_.Close(h), DosOk());
    EXPECT_EQ(ReadHostFile("RESERVE.DAT"), model);
    if (calls_.reserves < n) break;
  }
}

// A critical-error handler may close the handle whose call raised the error
// (here the write-back of gathered records failing with EIO): the call ends
// cleanly, and the handle is gone afterwards.
class ClosingHandler : public CriticalErrorHandler {
 public:
  ClosingHandler(HostDos& dos, uint16_t handle) : dos_(dos), handle_(handle) {}
  CriticalAction OnCriticalError(uint8_t) override {
    ++calls;
    dos_.Close(handle_);
    return CriticalAction::kFail;
  }
  int calls = 0;

 private:
  HostDos& dos_;
  uint16_t handle_;
};

TEST_F(HostCacheTest, HandlerClosingTheHandleDuringAWriteBack) {
  const uint16_t h = MustCreate("CLOSED.DAT");
  WriteRecords(h, 0, 40);  // a stream: the last records are gathered
  calls_.fail_write_at = calls_.writes + 1;
  ClosingHandler handler(dos_, h);
  dos_.SetCriticalErrorVector(&handler);
  SeekTo(h, seek_origin::kStart, 0);
  const std::string record = Record(0);
  EXPECT_TRUE(dos_.Write(h, Bytes(record)).carry);
  EXPECT_EQ(handler.calls, 1);
  dos_.SetCriticalErrorVector(nullptr);
  EXPECT_THAT(dos_.Write(h, Bytes(record)), DosFails(dos_error::kInvalidHandle));
}

// Space that a failed reservation kept beyond the file's end would starve
// every other file on a nearly full disk: it is given back at once.
TEST_F(HostCacheTest, FailedReservationKeepsNoSpaceBeyondTheEnd) {
  calls_.capacity = 1 << 20;  // less than one reservation step
  calls_.keep_part_on_failure = true;
  const uint16_t h = MustCreate("PART.DAT");
  WriteRecords(h, 0, 100);
  struct stat st {};
  ASSERT_EQ(::stat("PART.DAT", &st), 0);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{1} << 20)
      << "the failed reservation's space is still held while the file is open";
  EXPECT_THAT(dos_.Close(h), DosOk());
  EXPECT_EQ(HostFileSize("PART.DAT"), 100 * static_cast<int64_t>(kRecord));
}

// A real nearly full disk: a tmpfs with less room than one reservation
// step. The failed reservation is remembered (a few smaller tries, then
// none), never retried at every write, and the disk still fills to its
// last byte, where the write comes back short.
TEST_F(HostCacheTest, NearlyFullRealDiskCostsFewReservationsAndFillsToItsLastByte) {
  std::filesystem::create_directory("SMALL");
  if (::geteuid() != 0 || ::mount("tmpfs", "SMALL", "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount rights)";
  }
  struct Unmount {
    ~Unmount() { ::umount2("SMALL", MNT_DETACH); }
  } unmount;
  const uint16_t h = MustCreate("SMALL/FULL.DAT");
  int64_t written = 0;
  for (int n = 0;; ++n) {
    ASSERT_LT(n, 100000) << "the disk never filled";
    const DosResult r = dos_.Write(h, Bytes(Record(n)));
    ASSERT_THAT(r, DosOk());
    written += r.ax;
    if (r.ax < kRecord) break;
  }
  // Each failure halves the step, from kReserveStep down to kMinReserveStep.
  int halvings = 0;
  for (uint64_t step = HostDos::kReserveStep; step > HostDos::kMinReserveStep; step /= 2) {
    ++halvings;
  }
  EXPECT_GT(calls_.reserve_failures, 0);
  EXPECT_LE(calls_.reserve_failures, halvings + 1);
  EXPECT_THAT(dos_.Close(h), DosOk());
  EXPECT_EQ(HostFileSize("SMALL/FULL.DAT"), written);
  struct statvfs space {};
  ASSERT_EQ(::statvfs("SMALL", &space), 0);
  EXPECT_EQ(space.f_bavail, 0u) << "the short write came before the disk was full";
}

TEST_F(HostCacheTest, UnusedReservationIsGivenBackAtTheClose) {
  const uint16_t h = MustCreate("SPACE.DAT");
  WriteRecords(h, 0, 100);
  EXPECT_THAT(dos_.Close(h), DosOk());
  struct stat st {};
  ASSERT_EQ(::stat("SPACE.DAT", &st), 0);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{1} << 20);
}

TEST_F(HostCacheTest, StreamReachingBeyondFourGiBIsASeekError) {
  constexpr uint64_t k4GiB = uint64_t{1} << 32;
  const uint64_t start = k4GiB - 100 * kRecord - 50;
  {
    const int fd = ::open("BIG.DAT", O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(start)), 0);
    ::close(fd);
  }
  const uint16_t h = MustOpen("BIG.DAT", open_mode::kReadWrite);
  SeekTo(h, seek_origin::kStart, INT32_MAX);
  SeekTo(h, seek_origin::kCurrent, static_cast<int32_t>(start - INT32_MAX));
  WriteRecords(h, 0, 100);
  EXPECT_THAT(dos_.Write(h, Bytes(Record(100))), DosFails(dos_error::kSeekError));
  EXPECT_THAT(dos_.Write(h, Bytes(std::string(50, 'z'))), DosAx(50));  // up to the limit
  EXPECT_THAT(dos_.Close(h), DosOk());
  EXPECT_EQ(HostFileSize("BIG.DAT"), static_cast<int64_t>(k4GiB));
}

// --- Failed write-backs -----------------------------------------------------------

struct WriteBackCase {
  const char* name;
  int error;
  uint16_t dos_error;  // what the program is told
};

class WriteBackFailureTest : public HostCacheTest,
                             public ::testing::WithParamInterface<WriteBackCase> {};

// The nth host write fails, for every n the workload makes: the failure
// reaches the program with the right code, and when the program was told
// nothing, nothing was lost.
TEST_P(WriteBackFailureTest, IsReportedAndNothingIsLostSilently) {
  const WriteBackCase& c = GetParam();
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    calls_.writes = 0;
    calls_.fail_write_at = n;
    calls_.write_errno = c.error;
    const uint16_t h = MustCreate("WB.DAT");
    std::string model;
    bool told = false;
    for (int record = 0; record < 3000; ++record) {
      const DosResult r = dos_.Write(h, Bytes(Record(record)));
      if (r.carry) {
        EXPECT_EQ(r.ax, c.dos_error);
        told = true;
      } else {
        // A write that goes to the host at once sees a full disk at once.
        model += Record(record).substr(0, r.ax);
        told = told || r.ax < kRecord;
      }
    }
    const DosResult committed = dos_.Commit(h);
    const DosResult closed = dos_.Close(h);
    if (committed.carry) {
      EXPECT_EQ(committed.ax, c.dos_error);
    }
    if (closed.carry) {
      EXPECT_EQ(closed.ax, c.dos_error);
    }
    if (!told) {
      // A write-back failed after its writes were acknowledged: the commit
      // and the close both say so.
      const bool lost = ReadHostFile("WB.DAT") != model;
      EXPECT_EQ(committed.carry, lost);
      EXPECT_EQ(closed.carry, lost);
    }
    (void)TakeLastCriticalErrorCode();
    if (calls_.writes < n) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Errors, WriteBackFailureTest,
                         ::testing::Values(WriteBackCase{"IoError", EIO, dos_error::kFailOnInt24},
                                           WriteBackCase{"DiskFull", ENOSPC,
                                                         dos_error::kAccessDenied}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(HostCacheTest, FailureFoundByAnotherCallIsReportedByTheNextCallOnTheHandle) {
  const uint16_t h = MustCreate("LATE.DAT");
  WriteRecords(h, 0, 100);
  calls_.write_errno = EIO;
  calls_.fail_write_at = calls_.writes + 1;
  FileStamp stamp;
  EXPECT_THAT(dos_.GetFileStamp("LATE.DAT", stamp), DosOk());  // hands the bytes over
  EXPECT_EQ(TakeLastCriticalErrorCode(), critical_error::kGeneralFailure);
  EXPECT_THAT(dos_.Seek(h, seek_origin::kStart, 0), DosFails(dos_error::kFailOnInt24));
  EXPECT_THAT(dos_.Seek(h, seek_origin::kStart, 0), DosOk());  // reported once
  EXPECT_THAT(dos_.Commit(h), DosFails(dos_error::kFailOnInt24));
  EXPECT_THAT(dos_.Commit(h), DosFails(dos_error::kFailOnInt24));
  EXPECT_THAT(dos_.Close(h), DosFails(dos_error::kFailOnInt24));
  EXPECT_THAT(dos_.Close(h), DosFails(dos_error::kInvalidHandle));  // closed all the same
}

// --- The end of the program ----------------------------------------------------------

// What a commit wrote survives the process; what was gathered after it is
// lost when the process dies without its orderly end, as DOS's buffers were
// when the machine stopped; the orderly end writes it.
TEST_F(HostCacheTest, DeathLosesOnlyWhatWasGatheredSinceTheCommit) {
  const std::string committed_part = [] {
    std::string bytes;
    for (int n = 0; n < 100; ++n) bytes += Record(n);
    return bytes;
  }();
  for (const bool orderly : {false, true}) {
    SCOPED_TRACE(orderly);
    const int code = RunInChild([orderly] {
      auto* dos = new HostDos;
      const uint16_t h = dos->Create("END.DAT", 0).ax;
      for (int n = 0; n < 200; ++n) {
        if (n == 100 && dos->Commit(h).carry) return 1;
        if (dos->Write(h, Bytes(Record(n))).ax != kRecord) return 2;
      }
      if (orderly) delete dos;
      return 0;
    });
    ASSERT_EQ(code, 0);
    const std::string file = ReadHostFile("END.DAT");
    EXPECT_EQ(file.substr(0, committed_part.size()), committed_part);
    if (orderly) {
      EXPECT_EQ(file.size(), 200 * kRecord);
    } else {
      EXPECT_LT(file.size(), 200 * kRecord);
    }
  }
}

// --- The block pool ----------------------------------------------------------

// A reader keeps a block's bytes while the pool's generation stays as it
// was: a claim that hands the block to another file must change it.
TEST(BlockCacheTest, ReusingABlockChangesTheGeneration) {
  BlockCache cache;
  ASSERT_TRUE(cache.Prepare());
  std::vector<uint8_t*> blocks;
  for (uint32_t i = 0; i < BlockCache::kBlockCount; ++i) {
    blocks.push_back(cache.Claim(1, i));
    blocks.back()[0] = static_cast<uint8_t>(i);
  }
  ASSERT_EQ(cache.held(), static_cast<size_t>(BlockCache::kBlockCount));
  const uint64_t full = cache.generation();
  // Finding a block, or claiming one held already, changes nothing.
  EXPECT_EQ(cache.Find(1, 5), blocks[5]);
  EXPECT_EQ(cache.Claim(1, 6), blocks[6]);
  EXPECT_EQ(cache.generation(), full);

  // Block 0 of file 1 is the least recently used: its memory goes to file 2.
  uint8_t* reused = cache.Claim(2, 0);
  EXPECT_EQ(reused, blocks[0]);
  EXPECT_NE(cache.generation(), full);
  EXPECT_EQ(cache.Find(1, 0), nullptr);
  EXPECT_EQ(cache.Find(2, 0), reused);
  EXPECT_EQ(cache.held(), static_cast<size_t>(BlockCache::kBlockCount));

  // The next reuse changes it again.
  const uint64_t after_first = cache.generation();
  EXPECT_EQ(cache.Claim(2, 1), blocks[1]);
  EXPECT_NE(cache.generation(), after_first);
  EXPECT_EQ(cache.Find(1, 1), nullptr);
}

}  // namespace
}  // namespace tsfx::platform
