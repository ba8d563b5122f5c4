#include "frontend/callbacks.h"

#include <cstring>

#include "frontend/text_utils.h"

namespace tsfx::frontend {
namespace {

constexpr uint8_t kLowerHalfBlock = 220;
constexpr uint8_t kUpperHalfBlock = 223;
constexpr int kMessageLineWidth = 50;

constexpr char kSkimmingMessage[] = "  skimming file, beginning index prebuild";
constexpr char kHalfwayMessage[] = "  index prebuild 50% completed...        ";

// CR, the blanked line, CR, the message, CR: the message stands on the
// progress line with the cursor in column 1.
std::string MessageLine(const char* message) {
  std::string line(1, '\r');
  line += Blanks(kMessageLineWidth);
  line += '\r';
  line += message;
  line += '\r';
  return line;
}

}  // namespace

bool KeepLiveRecord(FrontEndState& state, const uint8_t* old_record, uint8_t* new_record,
                    uint16_t /*length*/) {
  if (old_record[0] != 0 || old_record[1] != 0 || old_record[2] != 0 || old_record[3] != 0) {
    return false;
  }
  std::memcpy(new_record, old_record, kRecordLength);
  ++state.RecordsAdded;
  std::string count(1, '\r');
  count += std::to_string(state.RecordsAdded);
  state.console.WriteText(count);
  return true;
}

std::string ShowKeyProgress(FrontEndState& state, const uint8_t* /*record*/,
                            int16_t /*key_number*/) {
  // One console write per call: the spinner turns at the speed of the pass.
  std::string out;
  if (state.KeyCalls == 0) out += MessageLine(kSkimmingMessage);
  if (state.KeyCalls / 5 == state.RecordsAdded / 2) out += MessageLine(kHalfwayMessage);
  out += '\r';
  out += static_cast<char>(state.KeyCalls % 2 != 0 ? kLowerHalfBlock : kUpperHalfBlock);
  out += '\r';
  state.console.WriteText(out);
  ++state.KeyCalls;
  return {};
}

}  // namespace tsfx::frontend
