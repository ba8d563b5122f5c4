#include "checker/report.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codepage/cp437.h"

namespace tsfx::checker {
namespace {

using engine::check::CompleteFile;
using engine::check::DatabaseCheck;
using engine::check::DataFileFacts;
using engine::check::Finding;
using engine::check::IndexFileFacts;
using engine::check::JournalFacts;
using engine::check::JournalStatus;
using engine::check::KeySectionFacts;
using engine::check::Severity;

std::string Str(int64_t n) { return std::to_string(n); }

std::string Plural(int64_t n, const char* one, const char* many) {
  return Str(n) + " " + (n == 1 ? one : many);
}

// A word for the shell: single-quoted unless it is plain.
std::string Quote(const std::string& word) {
  bool plain = !word.empty();
  for (const char c : word) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '/' || c == '_' || c == '-';
    plain = plain && ok;
  }
  if (plain) return word;
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string LocalTime(int64_t ns) {
  const auto seconds = static_cast<time_t>(ns / 1000000000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

int64_t Dropped(const DataFileFacts& f) { return f.deleted + f.suspect; }

const char* JournalWord(JournalStatus status) {
  switch (status) {
    case JournalStatus::kAbsent:
      return "absent";
    case JournalStatus::kClean:
      return "clean";
    case JournalStatus::kNothingToUndo:
      return "complete";
    case JournalStatus::kUnfinished:
      return "unfinished";
    case JournalStatus::kUnreadable:
      return "unreadable";
  }
  return "unknown";
}

const char* SeverityWord(Severity severity) {
  switch (severity) {
    case Severity::kNote:
      return "note";
    case Severity::kProblem:
      return "problem";
    case Severity::kUnreadable:
      return "unreadable";
  }
  return "unknown";
}

const char* CompleteWord(CompleteFile complete) {
  switch (complete) {
    case CompleteFile::kNone:
      return "none";
    case CompleteFile::kData:
      return "data";
    case CompleteFile::kSave:
      return "save";
  }
  return "none";
}

std::string DataLine(const DataFileFacts& f) {
  std::string line = f.path + ": ";
  if (!f.present) return line + "absent";
  line += Plural(f.size, "byte", "bytes") + ", modified " + LocalTime(f.modified_ns);
  line += "\n    header: FirstFree " + Str(f.first_free) + ", FreeCount " + Str(f.free_count) +
          ", SlotCount " + Str(f.slot_count) + ", record length " + Str(f.slot_size) + ", " +
          Plural(f.key_count, "key", "keys") + ", modified flag " + Str(f.modified);
  if (!f.read) return line + "\n    not read to its end";
  line += "\n    slots present " + Str(f.slots_present);
  if (f.trailing_bytes != 0) line += " and " + Plural(f.trailing_bytes, "byte", "bytes") + " more";
  line += "; free chain of " + Plural(f.chain_length, "slot", "slots") +
          (f.chain_intact ? "" : ", broken");
  line += "\n    records: " + Str(f.live) + " live, " + Str(f.deleted) + " deleted, " +
          Str(f.suspect) + " suspect";
  return line;
}

std::string IndexLine(const IndexFileFacts& f) {
  std::string line = f.path + ": ";
  if (!f.present) return line + "absent";
  line += Plural(f.size, "byte", "bytes");
  if (f.row_size > 0) {
    line += ", " + Plural(f.rows, "row", "rows") + " of " + Str(f.row_size) + " bytes";
  }
  for (const KeySectionFacts& k : f.keys) {
    line += "\n    key " + Str(k.key) + ": length " + Str(k.header.KeyLength) + ", " +
            Plural(k.header.StoredKeyCount, "key", "keys") + ", " +
            Plural(k.header.SlotCount, "page", "pages") + " (" + Str(k.header.FreeCount) +
            " free), root " + Str(k.header.RootPage) + ", depth " + Str(k.depth) + ": " +
            (k.tree_ok ? "sound" : k.problem);
  }
  return line;
}

std::string JournalLine(const JournalFacts& f) {
  std::string line = f.path + ": " + JournalWord(f.status);
  if (f.status != JournalStatus::kAbsent && f.status != JournalStatus::kUnreadable) {
    line += " (" + Plural(f.size, "byte", "bytes") + ")";
  }
  return line;
}

// JSON.

// The length of the valid UTF-8 sequence at the start of s (a shortest
// form, no surrogate, at most U+10FFFF); 0 when there is none.
size_t Utf8SequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t length = 0;
  char32_t code_point = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    code_point = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    code_point = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    code_point = b0 & 0x07u;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0u) != 0x80u) return 0;
    code_point = code_point << 6 | (b & 0x3Fu);
  }
  const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code_point < smallest[length] || code_point > 0x10FFFF) return 0;
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return 0;
  return length;
}

// A JSON string: valid UTF-8 as it is; a control character as \u00XX; any
// other byte, which is no UTF-8, as the character code page 437 shows for it.
std::string Json(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    const auto u = static_cast<unsigned char>(c);
    char esc[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
      ++i;
    } else if (u < 0x20 || u == 0x7F) {
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
      ++i;
    } else if (u < 0x80) {
      out += c;
      ++i;
    } else if (const size_t length = Utf8SequenceLength(std::string_view(s).substr(i))) {
      out.append(s, i, length);
      i += length;
    } else {
      std::snprintf(esc, sizeof esc, "\\u%04x",
                    static_cast<unsigned>(platform::Cp437ToUnicode(static_cast<uint8_t>(u))));
      out += esc;
      ++i;
    }
  }
  return out + "\"";
}

// ISO 8601 local time with its offset from UTC: 2026-05-04T13:02:11+02:00.
std::string IsoTime(int64_t ns) {
  const auto seconds = static_cast<time_t>(ns / 1000000000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string iso = text;
  // strftime gives +0200; ISO 8601's extended form wants +02:00.
  if (iso.size() >= 5) iso.insert(iso.size() - 2, ":");
  return iso;
}

std::string Json(bool b) { return b ? "true" : "false"; }

std::string JsonData(const DataFileFacts& f) {
  std::string out = "{\"path\": " + Json(f.path) + ", \"present\": " + Json(f.present);
  if (f.present) {
    out += ", \"read\": " + Json(f.read) + ", \"size\": " + Str(f.size) +
           ", \"modified_time\": " + Json(IsoTime(f.modified_ns)) +
           ", \"first_free\": " + Str(f.first_free) + ", \"free_count\": " + Str(f.free_count) +
           ", \"slot_count\": " + Str(f.slot_count) + ", \"record_length\": " + Str(f.slot_size) +
           ", \"key_count\": " + Str(f.key_count) + ", \"modified_flag\": " + Str(f.modified) +
           ", \"slots_present\": " + Str(f.slots_present) +
           ", \"trailing_bytes\": " + Str(f.trailing_bytes) +
           ", \"free_chain_length\": " + Str(f.chain_length) +
           ", \"free_chain_intact\": " + Json(f.chain_intact) + ", \"live\": " + Str(f.live) +
           ", \"deleted\": " + Str(f.deleted) + ", \"suspect\": " + Str(f.suspect) +
           ", \"suspect_slots\": [";
    for (size_t i = 0; i < f.suspect_slots.size(); ++i) {
      if (i > 0) out += ", ";
      out += Str(f.suspect_slots[i]);
    }
    out += "]";
  }
  return out + "}";
}

std::string JsonIndex(const IndexFileFacts& f) {
  std::string out = "{\"path\": " + Json(f.path) + ", \"present\": " + Json(f.present);
  if (f.present) {
    out += ", \"read\": " + Json(f.read) + ", \"size\": " + Str(f.size) +
           ", \"row_size\": " + Str(f.row_size) + ", \"rows\": " + Str(f.rows) + ", \"keys\": [";
    for (size_t i = 0; i < f.keys.size(); ++i) {
      const KeySectionFacts& k = f.keys[i];
      out += std::string(i == 0 ? "" : ", ") + "{\"key\": " + Str(k.key) +
             ", \"key_length\": " + Str(k.header.KeyLength) +
             ", \"stored_keys\": " + Str(k.header.StoredKeyCount) +
             ", \"pages\": " + Str(k.header.SlotCount) +
             ", \"free_pages\": " + Str(k.header.FreeCount) +
             ", \"root\": " + Str(k.header.RootPage) + ", \"depth\": " + Str(k.depth) +
             ", \"tree_ok\": " + Json(k.tree_ok) + ", \"problem\": " + Json(k.problem) + "}";
    }
    out += "]";
  }
  return out + "}";
}

}  // namespace

int ExitCode(const DatabaseCheck& check) {
  int code = kExitClean;
  if (check.any(Severity::kProblem)) code |= kExitProblems;
  if (check.any(Severity::kUnreadable)) code |= kExitUnreadable;
  return code;
}

std::vector<std::string> RecoveryCommands(const DatabaseCheck& check, const HostNames& names) {
  const std::string run_tsfx = "printf 'y\\n%s\\n' " + Quote(names.name_to_type) + " | tsfx";
  // Nothing to save: what is there is put aside, and a data file of one
  // header record of zero bytes rebuilt into an empty database.
  if (const DataFileFacts& source = check.rebuild_source(); source.read && source.no_record) {
    std::vector<std::string> commands;
    if (check.save.present) {
      commands.push_back("mv -- " + Quote(names.save) + " " + Quote(names.save + ".old"));
    }
    if (check.data.present) {
      commands.push_back("mv -- " + Quote(names.data) + " " + Quote(names.data + ".old"));
    }
    if (source.record_length > 0) {
      commands.push_back("head -c " + Str(source.record_length) + " /dev/zero > " +
                         Quote(names.data));
    }
    commands.push_back(run_tsfx);
    return commands;
  }
  if (!check.save.present) return {};
  switch (check.complete) {
    case CompleteFile::kSave: {
      std::vector<std::string> commands;
      if (check.data.present) {
        std::string rm = "rm -- " + Quote(names.data);
        if (check.index.present) rm += " " + Quote(names.index);
        commands.push_back(rm);
      }
      commands.push_back(run_tsfx);
      return commands;
    }
    case CompleteFile::kData:
      return {"mv -- " + Quote(names.save) + " " + Quote(names.save + ".old"), run_tsfx};
    case CompleteFile::kNone:
      break;
  }
  return {"cp -p -- " + Quote(names.data) + " " + Quote(names.data + ".keep"),
          "cp -p -- " + Quote(names.save) + " " + Quote(names.save + ".keep")};
}

std::string TextReport(const DatabaseCheck& check, const HostNames& names) {
  std::vector<const Finding*> problems;
  std::vector<const Finding*> notes;
  for (const Finding& f : check.findings) {
    (f.severity == Severity::kNote ? notes : problems).push_back(&f);
  }
  const DataFileFacts& source = check.rebuild_source();
  std::string out;

  // 1. The summary.
  if (problems.empty()) {
    out += "No problem found in " + check.data.path + ". No rebuild is needed.\n";
  } else {
    out +=
        Plural(static_cast<int64_t>(problems.size()), "problem", "problems") + " found" +
        (check.any(Severity::kUnreadable) ? " (a file could not be read: the check is incomplete)"
                                          : "") +
        ". " + (check.rebuild_advised() ? "A rebuild is advised." : "No rebuild is advised.") +
        "\n";
  }
  if (source.beyond_reach) {
    out += source.path +
           " is larger than the engine can read: neither tsfx nor tsfx-check can "
           "read it. Keep it as it is.\n";
  } else if (source.read && source.no_record) {
    out += source.path + " holds no record to save (" + Plural(source.size, "byte", "bytes") +
           ", less than one header record): a rebuild cannot help. To start an empty database"
           " (what is there is kept as .old):\n";
    for (const std::string& command : RecoveryCommands(check, names)) {
      out += "    " + command + "\n";
    }
  } else if (source.read) {
    out += "A rebuild would read " + source.path + " and keep " +
           Plural(source.live, "record", "records") + ", dropping " + Str(Dropped(source)) + " (" +
           Str(source.deleted) + " deleted, " + Str(source.suspect) + " suspect).\n";
    if (source.suspect > 0) {
      out +=
          "The suspect records look like live records whose first bytes were damaged: the "
          "rebuild keeps them in " +
          names.data.substr(0, names.data.rfind('.')) + ".DRP (tsfx-dump shows them).\n";
    }
  }
  if (check.save.present && !(source.read && source.no_record)) {
    out +=
        "\nAn interrupted rebuild left " + check.save.path + " beside " + check.data.path + ":\n";
    for (const DataFileFacts* f : {&check.data, &check.save}) {
      out += "  " + f->path + ": ";
      if (!f->present) {
        out += "absent\n";
        continue;
      }
      out += Plural(f->live, "live record", "live records") + ", modified flag " +
             Str(f->modified) + ", last changed " + LocalTime(f->modified_ns) + "\n";
    }
    switch (check.complete) {
      case CompleteFile::kSave:
        out += "  " + check.save.path + " is complete";
        if (check.data.present) out += "; " + check.data.path + " is partial";
        out += ". To recover:\n";
        break;
      case CompleteFile::kData:
        out += "  " + check.data.path + " is complete; " + check.save.path +
               " is an older copy. To recover (the copy is kept as .old):\n";
        break;
      case CompleteFile::kNone:
        out += "  Neither file looks complete. Keep copies of both before anything else:\n";
        break;
    }
    for (const std::string& command : RecoveryCommands(check, names)) {
      out += "    " + command + "\n";
    }
  }

  // 2. The findings.
  if (!problems.empty()) {
    out += "\nProblems:\n";
    for (const Finding* f : problems) out += "  " + f->file + ": " + f->text + "\n";
  }
  if (!notes.empty()) {
    out += "\nNotes:\n";
    for (const Finding* f : notes) out += "  " + f->file + ": " + f->text + "\n";
  }

  // 3. The files.
  out += "\nFiles:\n  " + DataLine(check.data) + "\n";
  if (check.index.present || !check.index.keys.empty() || check.data.key_count > 0) {
    out += "  " + IndexLine(check.index) + "\n";
  }
  out += "  " + JournalLine(check.journal) + "\n";
  if (check.save.present) out += "  " + DataLine(check.save) + "\n";
  return out;
}

std::string JsonReport(const DatabaseCheck& check, const HostNames& names) {
  const DataFileFacts& source = check.rebuild_source();
  std::string out = "{\n  \"format\": " + Str(kJsonFormat) +
                    ",\n  \"exit_code\": " + Str(ExitCode(check)) +
                    ",\n  \"problems\": " + Json(check.any(Severity::kProblem)) +
                    ",\n  \"unreadable\": " + Json(check.any(Severity::kUnreadable)) +
                    ",\n  \"rebuild_advised\": " + Json(check.rebuild_advised()) +
                    ",\n  \"rebuild_source\": " + Json(source.path) +
                    ",\n  \"records_kept\": " + Str(source.live) +
                    ",\n  \"records_dropped\": " + Str(Dropped(source)) + ",\n  \"findings\": [";
  for (size_t i = 0; i < check.findings.size(); ++i) {
    const Finding& f = check.findings[i];
    out += std::string(i == 0 ? "\n" : ",\n") +
           "    {\"severity\": " + Json(std::string(SeverityWord(f.severity))) +
           ", \"file\": " + Json(f.file) + ", \"code\": " + Json(f.code) +
           ", \"text\": " + Json(f.text) + ", \"rebuild_fixes\": " + Json(f.rebuild_fixes) + "}";
  }
  out += check.findings.empty() ? "],\n" : "\n  ],\n";
  out += "  \"data\": " + JsonData(check.data) + ",\n";
  out += "  \"index\": " + JsonIndex(check.index) + ",\n";
  out += "  \"journal\": {\"path\": " + Json(check.journal.path) +
         ", \"status\": " + Json(std::string(JournalWord(check.journal.status))) +
         ", \"size\": " + Str(check.journal.size) + "},\n";
  out += "  \"save\": " + JsonData(check.save) + ",\n";
  out += "  \"complete\": " +
         (check.save.present ? Json(std::string(CompleteWord(check.complete))) : "null") + ",\n";
  out += "  \"recovery\": [";
  const std::vector<std::string> commands = RecoveryCommands(check, names);
  for (size_t i = 0; i < commands.size(); ++i) {
    if (i > 0) out += ", ";
    out += Json(commands[i]);
  }
  out += "]\n}\n";
  return out;
}

}  // namespace tsfx::checker
