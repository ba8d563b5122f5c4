/*
 * Moves records between engine files and dumps, in both directions. RecordReader::Open finds the
 * kind of file and its record length, and Read then hands slot after slot to a callback;
 * DumpWriter turns such records into hex, text or SQL through a memory buffer. ParseDumpHeader and
 * ParseDumpLine take the hex form apart again, the first supplying the DumpLayout the second
 * checks lines against. Writer and parser share the RecordChecksum functions and the key layout
 * text, so a change to either side of the format needs its counterpart. Engine errors travel
 * through global status, which the reader turns into text before resetting it.
 */
#include "dump/dump.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/isam_file.h"
#include "engine/core/status.h"
#include "engine/data/data_header.h"
#include "platform/codepage/cp437.h"
#include "rebuild/kept_records.h"

namespace tsfx::dump {
namespace {

using engine::SlotClass;

// The fill at which Put and PutHex flush, not a hard limit: one piece longer than this still goes
// into the emptied buffer whole.
constexpr size_t kBufferSize = 1 << 20;
// In bytes. The readers round it down to whole records or entries, so none is split between two
// reads.
constexpr int64_t kReadChunk = 1 << 20;

// Both digits of a byte under one index: 0x3F has 3 as its high half and 15 as its low, so entry
// 63 is '3', 'f'.
constexpr std::array<std::array<char, 2>, 256> MakeHexTable() {
  std::array<std::array<char, 2>, 256> table{};
  constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < 256; ++i) table[i] = {kDigits[i >> 4], kDigits[i & 15]};
  return table;
}
constexpr auto kHex = MakeHexTable();

// The value of a hex digit, or 0xFF.
constexpr std::array<uint8_t, 256> MakeDigitTable() {
  std::array<uint8_t, 256> table{};
  // 0xFF has its high four bits set, which no digit value from 0 to 15 has; ParseDumpLine finds
  // bad digits by those bits.
  for (auto& v : table) v = 0xFF;
  for (int c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) {
    table[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'a' + 10);
    // Capitals are read as well, though the writer puts out lower case.
    table[static_cast<size_t>(c - 'a' + 'A')] = static_cast<uint8_t>(c - 'a' + 10);
  }
  return table;
}
constexpr auto kDigit = MakeDigitTable();

// Writes no terminating zero; length is the result. The number must end within 40 bytes of out, so
// a prefix of up to 20 leaves room for the longest int64_t, 20 characters with its sign. The
// suffix needs room behind that.
void PutNumber(std::string_view prefix, int64_t n, std::string_view suffix, char* out,
               size_t& length) {
  std::memcpy(out, prefix.data(), prefix.size());
  char* end = std::to_chars(out + prefix.size(), out + 40, n).ptr;
  std::memcpy(end, suffix.data(), suffix.size());
  length = static_cast<size_t>(end - out) + suffix.size();
}

// Fills exactly 10 bytes without a terminating zero: a space, eight digits and the newline. The
// shift runs from 28 down to 0, so the highest digit comes first and leading zeros stay, as the
// parser demands eight digits.
void PutChecksum(uint32_t crc, char* out) {
  constexpr char kDigits[] = "0123456789abcdef";
  out[0] = ' ';
  for (int i = 0; i < 8; ++i) out[1 + i] = kDigits[(crc >> (28 - 4 * i)) & 15];
  out[9] = '\n';
}

// Reads the engine's global status, so it must run before ResetStatus or another engine call
// changes that.
std::string ErrorText() {
  std::string text = "error " + std::to_string(engine::IsamError);
  if (engine::LastDosError != 0) {
    text += " (DOS error " + std::to_string(engine::LastDosError) + ")";
  }
  return text;
}

// Splits a line at single spaces.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  // With <= a space at the end yields a last empty field, and an empty line yields one empty
  // field. Callers can therefore use f[0] without a check. After the last field start is size + 1,
  // which ends the loop.
  while (start <= line.size()) {
    const size_t end = std::min(line.find(' ', start), line.size());
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// Takes the whole text or fails: "12x" stops at the x and " 12" at once. The value may have been
// written even on false, as 12 is for "12x".
template <typename T>
bool ParseNumber(std::string_view text, T& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Two keys, 30 long with duplicates and 15 long without, give "2:30d,15u"; no keys give "0:".
std::string FormatKeyLayout(int key_count, const engine::KeyLayoutTable& keys) {
  std::string text = std::to_string(key_count) + ":";
  for (int k = 0; k < key_count; ++k) {
    if (k > 0) text += ",";
    text += std::to_string(keys[static_cast<size_t>(k)].KeyLength);
    text += keys[static_cast<size_t>(k)].AllowDuplicates ? "d" : "u";
  }
  return text;
}

// Works on copies and sets key_count and keys at the very end, so a failed parse leaves the
// caller's values alone. The count is checked against kMaxKeys before the loop, because it bounds
// the writes to the table.
bool ParseKeyLayout(std::string_view text, int& key_count, engine::KeyLayoutTable& keys) {
  const size_t colon = text.find(':');
  int count = 0;
  if (colon == std::string_view::npos || !ParseNumber(text.substr(0, colon), count) || count < 0 ||
      count > engine::kMaxKeys) {
    return false;
  }
  engine::KeyLayoutTable table{};
  std::string_view rest = text.substr(colon + 1);
  for (int k = 0; k < count; ++k) {
    const size_t comma = std::min(rest.find(','), rest.size());
    std::string_view item = rest.substr(0, comma);
    // An item needs at least one digit and its flag. This also catches a list shorter than its
    // count: in "2:30d" the second item is empty.
    if (item.size() < 2 || (item.back() != 'd' && item.back() != 'u')) return false;
    int length = 0;
    if (!ParseNumber(item.substr(0, item.size() - 1), length) || length < 1 ||
        length > engine::kMaxKeyLength) {
      return false;
    }
    table[static_cast<size_t>(k)] = {static_cast<uint8_t>(length), item.back() == 'd'};
    rest = comma < rest.size() ? rest.substr(comma + 1) : std::string_view();
  }
  // Catches items beyond the count: "1:30d,15u" still has "15u" left here.
  if (!rest.empty()) return false;
  key_count = count;
  keys = table;
  return true;
}

// ---------------------------------------------------------------------------
// Reading.

RecordReader::~RecordReader() {
  // An Open that failed halfway can leave the file open, so closing rests on the file's own state.
  // The reset afterwards keeps a status left by the close from reaching the next user of the
  // engine.
  if (file_.is_open()) engine::CloseFile(file_);
  engine::ResetStatus();
}

// The text is built first, since the reset wipes the error numbers it quotes.
std::string RecordReader::Failure(const std::string& what) const {
  std::string text = path_ + ": " + what + ", " + ErrorText();
  engine::ResetStatus();
  return text;
}

std::string RecordReader::Open(const std::string& path, const DumpLayout& default_layout) {
  path_ = path;
  engine::ResetStatus();
  engine::InitFile(file_, path);
  if (!engine::OpenFile(file_, /*shared=*/true, /*readOnly=*/true)) {
    return Failure("cannot be opened");
  }
  if (!engine::FileSize64(file_, size_)) return Failure("cannot be measured");
  // No engine call has failed here, so the text is made without Failure, which would add an error
  // number that means nothing.
  if (size_ > engine::kLargestReadableFile) {
    return path_ + ": " + std::to_string(size_) + " bytes, beyond what the engine can read";
  }
  uint8_t start[rebuild::kept_format::kHeaderSize] = {};
  // A file shorter than the kept header is read as far as it goes, and an empty one not at all;
  // the zeroed array covers the rest.
  const auto head = static_cast<int32_t>(std::min<int64_t>(size_, sizeof start));
  if (head > 0 && !engine::ReadAtPosition(file_, 0, head, start)) {
    return Failure("cannot be read");
  }
  // The key layout stays the caller's for both kinds of file; just kind and record length are
  // replaced below.
  layout_ = default_layout;
  int32_t kept_length = 0;
  // A kept file ends its opening here. Its header_ stays empty, by which DumpWriter::Begin knows
  // to write no header line.
  if (head == rebuild::kept_format::kHeaderSize && rebuild::DecodeKeptHeader(start, kept_length)) {
    layout_.kind = SourceKind::kKeptFile;
    layout_.record_length = kept_length;
    return "";
  }
  layout_.kind = SourceKind::kDataFile;
  if (size_ < engine::data_header::kSize) {
    return path_ + ": " + std::to_string(size_) +
           " bytes, too short for a data file's header: it holds no record";
  }
  uint8_t image[engine::data_header::kSize];
  if (!engine::ReadAtPosition(file_, 0, engine::data_header::kSize, image)) {
    return Failure("header cannot be read");
  }
  const engine::DataHeaderFields fields = engine::DecodeDataHeader(image);
  // A result of 0 means the header gives no usable length. The default then has to be above zero,
  // since ReadDataFile divides by it.
  layout_.record_length = engine::ReadingRecordLength(fields.SlotSize, 0);
  if (layout_.record_length == 0) layout_.record_length = default_layout.record_length;
  // Slot 0 is the header record and takes a full record length, so a file shorter than that has
  // not even its header whole.
  if (size_ < layout_.record_length) {
    return path_ + ": " + std::to_string(size_) + " bytes, shorter than one header record of " +
           std::to_string(layout_.record_length) + ": it holds no record";
  }
  header_.resize(static_cast<size_t>(layout_.record_length));
  if (!engine::ReadAtPosition(file_, 0, layout_.record_length, header_.data())) {
    return Failure("header record cannot be read");
  }
  // The survey is made and its free chain walked before any Read, because ReadDataFile classifies
  // slots against survey_.
  survey_ = engine::SurveySlots(size_, layout_.record_length, header_.data());
  bool read_failed = false;
  // A slot's link is its first four bytes. Returning false merely stops the walk, so read_failed
  // carries the reason out, and a half-walked chain is reported instead of used.
  engine::WalkFreeChain(survey_, [&](int64_t slot, int32_t& link) {
    uint8_t bytes[4];
    if (!engine::ReadAtPosition(file_, slot * layout_.record_length, 4, bytes)) {
      read_failed = true;
      return false;
    }
    link = engine::GetInt32(bytes);
    return true;
  });
  if (read_failed) return Failure("free chain cannot be read");
  return "";
}

std::string RecordReader::Read(const std::function<void(const SlotRecord&)>& each) {
  return layout_.kind == SourceKind::kKeptFile ? ReadKeptFile(each) : ReadDataFile(each);
}

// A failure in a later chunk comes after earlier records have gone to each, so a caller must
// expect records before an error text.
std::string RecordReader::ReadDataFile(const std::function<void(const SlotRecord&)>& each) {
  const int64_t length = layout_.record_length;
  // Records of 100 bytes give 10485 a chunk, 1048500 bytes. A record longer than the chunk size
  // still gets a chunk of one, which keeps the loop moving.
  const int64_t per_chunk = std::max<int64_t>(1, kReadChunk / length);
  std::vector<uint8_t> chunk(static_cast<size_t>(per_chunk * length));
  // Counts from 1 because slot 0 is the header record; slot n starts at n * length. With 10485 a
  // chunk and 10500 whole slots, the second round starts at 10486 and reads the remaining 15.
  for (int64_t first = 1; first <= survey_.whole_slots; first += per_chunk) {
    const int64_t count = std::min(per_chunk, survey_.whole_slots - first + 1);
    if (!engine::ReadAtPosition(file_, first * length, static_cast<int32_t>(count * length),
                                chunk.data())) {
      return Failure("records " + std::to_string(first) + " to " +
                     std::to_string(first + count - 1) + " cannot be read");
    }
    for (int64_t i = 0; i < count; ++i) {
      const uint8_t* record = chunk.data() + i * length;
      // The span points into chunk, which the next read overwrites; a callback that keeps a record
      // must copy its bytes.
      each({first + i,
            engine::ClassifyRecord(survey_, first + i, record),
            {record, static_cast<size_t>(length)}});
    }
  }
  // The tail has the slot number after the last whole one and is shorter than a record, so it fits
  // the chunk buffer. Its class follows from its place, without ClassifyRecord.
  if (survey_.partial_bytes > 0) {
    const int64_t slot = survey_.whole_slots + 1;
    if (!engine::ReadAtPosition(file_, slot * length, static_cast<int32_t>(survey_.partial_bytes),
                                chunk.data())) {
      return Failure("the partial record cannot be read");
    }
    each({slot, SlotClass::kPartial, {chunk.data(), static_cast<size_t>(survey_.partial_bytes)}});
  }
  return "";
}

std::string RecordReader::ReadKeptFile(const std::function<void(const SlotRecord&)>& each) {
  // A second Read would otherwise list the damaged entries twice.
  damaged_entries_.clear();
  const int64_t entry_size = rebuild::KeptEntrySize(layout_.record_length);
  const int64_t per_chunk = std::max<int64_t>(1, kReadChunk / entry_size);
  // Rounds down, so a tail shorter than one entry is not read.
  const int64_t entries = (size_ - rebuild::kept_format::kHeaderSize) / entry_size;
  std::vector<uint8_t> chunk(static_cast<size_t>(per_chunk * entry_size));
  for (int64_t first = 0; first < entries; first += per_chunk) {
    const int64_t count = std::min(per_chunk, entries - first);
    if (!engine::ReadAtPosition(file_, rebuild::kept_format::kHeaderSize + first * entry_size,
                                static_cast<int32_t>(count * entry_size), chunk.data())) {
      return Failure("entries cannot be read");
    }
    for (int64_t i = 0; i < count; ++i) {
      rebuild::KeptEntry entry;
      // A damaged entry is passed over: the entries behind it, a later
      // rebuild's among them, stay within reach.
      if (!rebuild::DecodeKeptEntry(chunk.data() + i * entry_size, layout_.record_length, entry)) {
        // Entry numbers count from 1 while first and i count from 0: the third entry of the first
        // chunk is 0 + 2 + 1 = 3.
        damaged_entries_.push_back(first + i + 1);
        continue;
      }
      // Slot and length come out of the entry, not from its position: an entry's place in the file
      // says nothing of where the record once stood.
      each({entry.slot, entry.slot_class, {entry.record, entry.length}, entry.run});
    }
  }
  return "";
}

bool ClassSelection::Selects(SlotClass c) const {
  switch (c) {
    case SlotClass::kLive:
      return live;
    case SlotClass::kDeleted:
      return deleted;
    case SlotClass::kSuspect:
      return suspect;
    case SlotClass::kPartial:
      return partial;
  }
  // Reached just by a value outside the enumeration, which is then not selected.
  return false;
}

// ---------------------------------------------------------------------------
// Writing.

uint32_t RecordChecksum(int64_t slot, uint8_t slot_class, std::span<const uint8_t> bytes) {
  uint8_t prefix[5];
  // The slot is narrowed to 32 bits here; ParseDumpLine holds slots to INT32_MAX, so a parsed one
  // fits.
  engine::PutInt32(prefix, static_cast<int32_t>(slot));
  prefix[4] = slot_class;
  // The prefix's checksum seeds the second call, which gives the checksum of prefix and record as
  // one run of bytes without copying them together.
  return rebuild::Crc32c(bytes, rebuild::Crc32c(prefix));
}

uint32_t RecordChecksum(int64_t slot, uint8_t slot_class, uint16_t run,
                        std::span<const uint8_t> bytes) {
  uint8_t prefix[7];
  engine::PutInt32(prefix, static_cast<int32_t>(slot));
  prefix[4] = slot_class;
  // Low byte first: run 300 is 0x012C and goes in as 2C 01.
  prefix[5] = static_cast<uint8_t>(run);
  prefix[6] = static_cast<uint8_t>(run >> 8);
  return rebuild::Crc32c(bytes, rebuild::Crc32c(prefix));
}

// Flushes before adding, so a piece is never split over two flushes. After a failed write the text
// is dropped; the failure shows in End.
void DumpWriter::Put(std::string_view text) {
  if (buffer_.size() + text.size() > kBufferSize && !Flush()) return;
  buffer_.insert(buffer_.end(), text.begin(), text.end());
}

void DumpWriter::PutHex(std::span<const uint8_t> bytes) {
  if (buffer_.size() + 2 * bytes.size() > kBufferSize && !Flush()) return;
  const size_t at = buffer_.size();
  // The room is made first and the digits written straight into it, which saves a temporary string
  // per record.
  buffer_.resize(at + 2 * bytes.size());
  char* out = buffer_.data() + at;
  for (const uint8_t b : bytes) {
    std::memcpy(out, kHex[b].data(), 2);
    out += 2;
  }
}

// Once a write has failed no other is tried, as output behind a gap would be useless. The buffer
// is emptied even then, so it cannot grow.
bool DumpWriter::Flush() {
  if (failed_) return false;
  if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size()) {
    failed_ = true;
    // Saved at once, since later library calls may change errno before End reports it.
    error_ = errno;
  }
  buffer_.clear();
  return !failed_;
}

void DumpWriter::Begin(const DumpLayout& layout, std::span<const uint8_t> header_record) {
  buffer_.reserve(kBufferSize);
  const std::string kind = layout.kind == SourceKind::kKeptFile ? "DRP" : "DAT";
  // Taken from the kind, not from layout.runs, which RecordReader::Open does not set for a kept
  // file. Record relies on it, so Begin must come first.
  runs_ = layout.kind == SourceKind::kKeptFile;
  switch (form_) {
    case Form::kHex: {
      Put(std::string(kMagic) + " " + std::to_string(kFormatVersion) + " " +
          std::to_string(layout.record_length) + " " + kind + " " +
          FormatKeyLayout(layout.key_count, layout.keys) + (runs_ ? " runs\n" : "\n"));
      // The text and SQL forms leave the header record out.
      if (!header_record.empty()) {
        Put("header ");
        PutHex(header_record);
        char crc[16];
        std::snprintf(crc, sizeof crc, " %08x\n", RecordChecksum(0, kHeaderClass, header_record));
        Put(crc);
      }
      break;
    }
    case Form::kText:
      Put("# " + std::to_string(layout.record_length) + "-byte records of a " + kind +
          (runs_ ? " file; slot, class, run, " : " file; slot, class, ") +
          "the record as code page 437 ('.' for a control byte)\n");
      break;
    case Form::kSql:
      // The single transaction opened here is closed by the COMMIT that End writes. The run column
      // may be NULL, as it is for records of a data file.
      Put("CREATE TABLE IF NOT EXISTS records (slot INTEGER NOT NULL, class TEXT NOT NULL, "
          "record BLOB NOT NULL, run INTEGER);\nBEGIN;\n");
      break;
  }
}

void DumpWriter::Record(const SlotRecord& record) {
  // Counts before writing and whatever the write's outcome; the hex form's end line gives this
  // total.
  ++records_;
  char number[64];
  const auto class_byte = static_cast<uint8_t>(record.slot_class);
  switch (form_) {
    case Form::kHex: {
      size_t length = 0;
      PutNumber("", record.slot, " ", number, length);
      Put({number, length});
      Put(engine::SlotClassName(record.slot_class));
      Put(" ");
      if (runs_) {
        PutNumber("", record.run, " ", number, length);
        Put({number, length});
      }
      PutHex(record.bytes);
      // The checksum reuses number, whose slot and run text has already been copied to the buffer
      // by Put. It covers the run exactly when the line shows one.
      PutChecksum(runs_ ? RecordChecksum(record.slot, class_byte, record.run, record.bytes)
                        : RecordChecksum(record.slot, class_byte, record.bytes),
                  number);
      Put({number, 10});
      break;
    }
    case Form::kText: {
      std::snprintf(number, sizeof number, "%lld ", static_cast<long long>(record.slot));
      std::string line = number;
      line += engine::SlotClassName(record.slot_class);
      line += ' ';
      if (runs_) line += std::to_string(record.run) + ' ';
      for (const uint8_t b : record.bytes) {
        // A control byte such as a newline would break the one-line-per-record form. Bytes from
        // 0x80 up become the UTF-8 of their code page 437 character: 0x82 gives é.
        if (b < 0x20 || b == 0x7F) {
          line += '.';
        } else {
          platform::AppendUtf8(platform::Cp437ToUnicode(b), line);
        }
      }
      line += '\n';
      Put(line);
      break;
    }
    // Slot 7 with bytes 00 FF ends as X'00ff',NULL); from a data file, and as X'00ff',2); when run
    // 2 kept it.
    case Form::kSql:
      std::snprintf(number, sizeof number, "INSERT INTO records VALUES(%lld,'",
                    static_cast<long long>(record.slot));
      Put(number);
      Put(engine::SlotClassName(record.slot_class));
      Put("',X'");
      PutHex(record.bytes);
      Put(runs_ ? "'," + std::to_string(record.run) + ");\n" : std::string("',NULL);\n"));
      break;
  }
}

bool DumpWriter::End() {
  switch (form_) {
    case Form::kHex:
      // The closing count lets a reader of the dump notice missing lines.
      Put("end " + std::to_string(records_) + "\n");
      break;
    case Form::kText:
      break;
    case Form::kSql:
      Put("COMMIT;\n");
      break;
  }
  // Two buffers are emptied in order, the writer's own and then the stream's. If fflush is what
  // fails, error_ is 0 and errno stays as fflush set it.
  if (Flush() && std::fflush(out_) == 0) return true;
  // The error of the write that failed, which later reads may have hidden.
  if (error_ != 0) errno = error_;
  return false;
}

// ---------------------------------------------------------------------------
// Parsing.

std::string ParseDumpHeader(std::string_view line, DumpLayout& layout) {
  const std::vector<std::string_view> f = Fields(line);
  if ((f.size() != 5 && f.size() != 6) || f[0] != kMagic) {
    return "not a dump of tsfx-dump's hex form";
  }
  int version = 0;
  if (!ParseNumber(f[1], version) || version != kFormatVersion) {
    return "a dump of format version " + std::string(f[1]) + ", not " +
           std::to_string(kFormatVersion);
  }
  // Filled in aside and copied out at the end, so layout is untouched when an error is returned.
  DumpLayout parsed;
  if (!ParseNumber(f[2], parsed.record_length) || parsed.record_length < engine::kMinRecordLength ||
      parsed.record_length > 65535) {
    return "a record length of " + std::string(f[2]);
  }
  if (f[3] == "DAT") {
    parsed.kind = SourceKind::kDataFile;
  } else if (f[3] == "DRP") {
    parsed.kind = SourceKind::kKeptFile;
  } else {
    return "an unknown kind of file " + std::string(f[3]);
  }
  if (!ParseKeyLayout(f[4], parsed.key_count, parsed.keys)) {
    return "a key layout of " + std::string(f[4]);
  }
  if (f.size() == 6) {
    // The sixth field is accepted for kept records alone; without it their lines are read as
    // having no run.
    if (f[5] != "runs" || parsed.kind != SourceKind::kKeptFile) {
      return "an unknown field " + std::string(f[5]);
    }
    parsed.runs = true;
  }
  layout = parsed;
  return "";
}

std::string ParseDumpLine(std::string_view line, const DumpLayout& layout, DumpLine& out,
                          bool verify) {
  const std::vector<std::string_view> f = Fields(line);
  // Tested first, as its two fields would fail the field count below. The number is just parsed;
  // comparing it with the records seen is left to the caller.
  if (f.size() == 2 && f[0] == "end") {
    out.kind = DumpLine::Kind::kEnd;
    if (!ParseNumber(f[1], out.count) || out.count < 0) return "a bad record count";
    return "";
  }
  const bool header = f[0] == "header";
  // Shifts the fields behind the class: without runs the hex is f[2] and the checksum f[3], with
  // runs f[3] and f[4].
  const size_t run_field = !header && layout.runs ? 1 : 0;
  if (f.size() != (header ? 3u : 4u + run_field)) return "a cut line (fields missing)";
  std::string_view hex = f[header ? 1 : 2 + run_field];
  std::string_view crc_text = f[header ? 2 : 3 + run_field];
  // A caller may reuse one DumpLine for many lines, so a run from an earlier line must not linger.
  out.run = 0;
  uint8_t class_byte = kHeaderClass;
  if (header) {
    out.kind = DumpLine::Kind::kHeader;
    out.slot = 0;
  } else {
    out.kind = DumpLine::Kind::kRecord;
    // Slot 0 belongs to the header line, and the upper bound is what the checksum's four slot
    // bytes can hold.
    if (!ParseNumber(f[0], out.slot) || out.slot < 1 || out.slot > INT32_MAX) {
      return "a bad slot number " + std::string(f[0]);
    }
    if (!engine::ParseSlotClass(f[1], out.slot_class)) return "a bad class " + std::string(f[1]);
    class_byte = static_cast<uint8_t>(out.slot_class);
    int64_t run = 0;
    if (run_field != 0 && (!ParseNumber(f[2], run) || run < 1 || run > UINT16_MAX)) {
      return "a bad run " + std::string(f[2]);
    }
    out.run = static_cast<uint16_t>(run);
  }
  if (hex.size() % 2 != 0) return "a cut record (an odd number of hex digits)";
  const size_t length = hex.size() / 2;
  const bool partial = !header && out.slot_class == engine::SlotClass::kPartial;
  // With a record length of 100 a partial record may have 1 to 99 bytes, and other records and the
  // header exactly 100.
  if (partial ? (length == 0 || length >= static_cast<size_t>(layout.record_length))
              : length != static_cast<size_t>(layout.record_length)) {
    return "a record of " + std::to_string(length) + " bytes, not " +
           std::to_string(layout.record_length);
  }
  out.bytes.resize(length);
  // Collects the bits of every digit value so that one test after the loop suffices: "3f" gives 3
  // and 15 and leaves the high bits clear, while a "g" gives 0xFF and sets them.
  uint8_t bad = 0;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t hi = kDigit[static_cast<uint8_t>(hex[2 * i])];
    const uint8_t lo = kDigit[static_cast<uint8_t>(hex[2 * i + 1])];
    bad |= static_cast<uint8_t>(hi | lo);
    out.bytes[i] = static_cast<uint8_t>(hi << 4 | (lo & 0x0F));
  }
  if ((bad & 0xF0) != 0) return "a bad hex digit";
  uint32_t crc = 0;
  // Eight characters must be there and be used up by the conversion, so a checksum cut short or
  // with a stray character is refused even without verify.
  if (crc_text.size() != 8 ||
      std::from_chars(crc_text.data(), crc_text.data() + 8, crc, 16).ptr != crc_text.data() + 8) {
    return "a cut line (no checksum)";
  }
  if (verify && crc != (run_field != 0 ? RecordChecksum(out.slot, class_byte, out.run, out.bytes)
                                       : RecordChecksum(out.slot, class_byte, out.bytes))) {
    return "a bad checksum";
  }
  return "";
}

}  // namespace tsfx::dump
