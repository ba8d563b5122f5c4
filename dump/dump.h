// Getting records out of a data file and back in: the reader of a data file
// (NAME.DAT, its saved copy NAME.SAV, or a file of kept records NAME.DRP)
// slot by slot with each slot's class, the three forms tsfx-dump writes,
// and the parser of the hex form that tsfx-load reads.
//
// The hex form, version 1, one line per item, fields split by one space:
//   TSFX-DUMP 1 <record length> <source kind DAT|DRP> <key layout>
//   header <hex of the whole header record> <crc>        (a data file only)
//   <slot> <class> <hex of the record> <crc>             (one per record)
//   end <records>
// A dump of a file of kept records ends its first line with a sixth field,
// "runs", and gives each record line the run of the rebuild that kept it
// after the class:
//   <slot> <class> <run> <hex of the record> <crc>
// its crc taken over the run too, as 2 little-endian bytes after the class.
// A dump of kept records without the field still loads, each of its records
// of run 0 (unknown).
// The key layout is the key count and each key's length and duplicates
// flag: "5:30d,15d,8d,20d,30d" ("u" for unique keys). crc is the CRC-32C of
// the slot as 4 little-endian bytes, the class as one byte (0 live, 1
// deleted, 2 suspect, 3 partial; the header line: slot 0, class 255) and
// the record's bytes, in 8 lower-case hex digits. A partial record has
// fewer bytes than the record length; every other record exactly that
// many. The slots of a data file come in ascending order.
//
// Every file is read through the engine's DOS file layer, shared and
// read-only: a dump never changes a byte of what it reads.
#ifndef TSFX_DUMP_DUMP_H_
#define TSFX_DUMP_DUMP_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data/slot_class.h"
#include "engine/isam/isam.h"

namespace tsfx::dump {

inline constexpr int kFormatVersion = 1;
inline constexpr char kMagic[] = "TSFX-DUMP";
inline constexpr uint8_t kHeaderClass = 255;

enum class SourceKind : uint8_t { kDataFile, kKeptFile };

// What a dump says of the file it came from.
struct DumpLayout {
  int32_t record_length = 0;
  SourceKind kind = SourceKind::kDataFile;
  int key_count = 0;
  engine::KeyLayoutTable keys{};
  bool runs = false;  // record lines give the run (a file of kept records)
};

std::string FormatKeyLayout(int key_count, const engine::KeyLayoutTable& keys);
[[nodiscard]] bool ParseKeyLayout(std::string_view text, int& key_count,
                                  engine::KeyLayoutTable& keys);

// One record as read: its slot, class and bytes (valid during the call).
struct SlotRecord {
  int64_t slot = 0;
  engine::SlotClass slot_class = engine::SlotClass::kLive;
  std::span<const uint8_t> bytes;
  uint16_t run = 0;  // the rebuild that kept it (from 1); 0 in a data file
};

// Reads a file of one of the three kinds. Open and Read give an error text
// (empty on success) that names the file and says why.
class RecordReader {
 public:
  RecordReader() = default;
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Opens path, tells a file of kept records from a data file by its
  // magic, and for a data file reads its header and walks its free chain.
  // A data file is read with the header's record length when it is
  // plausible, else with default_layout's.
  std::string Open(const std::string& path, const DumpLayout& default_layout);

  const DumpLayout& layout() const { return layout_; }
  // The header record of a data file (empty for a file of kept records).
  const std::vector<uint8_t>& header_record() const { return header_; }
  const engine::SlotSurvey& survey() const { return survey_; }

  // Hands every record to each, in file order (the partial last record of a
  // data file last). An entry of a file of kept records that fails its
  // checksum is passed over and noted in damaged_entries.
  std::string Read(const std::function<void(const SlotRecord&)>& each);
  // The entries (from 1) that Read passed over as damaged.
  const std::vector<int64_t>& damaged_entries() const { return damaged_entries_; }

 private:
  std::string ReadDataFile(const std::function<void(const SlotRecord&)>& each);
  std::string ReadKeptFile(const std::function<void(const SlotRecord&)>& each);
  std::string Failure(const std::string& what) const;

  std::string path_;
  engine::IsamFile file_;
  DumpLayout layout_;
  int64_t size_ = 0;
  std::vector<uint8_t> header_;
  engine::SlotSurvey survey_;
  std::vector<int64_t> damaged_entries_;
};

// Which classes a dump holds.
struct ClassSelection {
  bool live = true;
  bool deleted = false;
  bool suspect = false;
  bool partial = false;
  bool Selects(engine::SlotClass c) const;
};

enum class Form : uint8_t { kHex, kText, kSql };

// Writes one dump to out in a form: Begin once, Record per record, End
// once. Output goes through a buffer of its own; Flush errors surface as
// a false result of End (errno tells why).
class DumpWriter {
 public:
  DumpWriter(std::FILE* out, Form form) : out_(out), form_(form) {}
  void Begin(const DumpLayout& layout, std::span<const uint8_t> header_record);
  void Record(const SlotRecord& record);
  [[nodiscard]] bool End();
  int64_t records() const { return records_; }

 private:
  void Put(std::string_view text);
  void PutHex(std::span<const uint8_t> bytes);
  [[nodiscard]] bool Flush();

  std::FILE* out_;
  Form form_;
  bool runs_ = false;
  std::vector<char> buffer_;
  int64_t records_ = 0;
  bool failed_ = false;
  int error_ = 0;  // errno of the first write that failed
};

// The checksum of a hex-form record line; with runs, over the run too.
uint32_t RecordChecksum(int64_t slot, uint8_t slot_class, std::span<const uint8_t> bytes);
uint32_t RecordChecksum(int64_t slot, uint8_t slot_class, uint16_t run,
                        std::span<const uint8_t> bytes);

// One parsed line of the hex form.
struct DumpLine {
  enum class Kind : uint8_t { kHeader, kRecord, kEnd } kind = Kind::kRecord;
  int64_t slot = 0;
  engine::SlotClass slot_class = engine::SlotClass::kLive;
  std::vector<uint8_t> bytes;
  uint16_t run = 0;   // a dump with runs; else 0
  int64_t count = 0;  // kEnd
};

// Parses the first line; error text on failure.
std::string ParseDumpHeader(std::string_view line, DumpLayout& layout);
// Parses a later line against the layout; error text on failure (a cut
// line, a bad hex digit, a record of the wrong length, a bad checksum; the
// checksum is left unchecked without verify, for a dump checked before).
std::string ParseDumpLine(std::string_view line, const DumpLayout& layout, DumpLine& out,
                          bool verify = true);

}  // namespace tsfx::dump

#endif  // TSFX_DUMP_DUMP_H_
