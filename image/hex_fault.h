// Where in a HEX file a load stopped, and why, in plain English: the report of the reader's
// failures for a terminal ("firmware.hex:7:12: 'G' is not a hexadecimal digit"). The window
// shows the same failures with the runtime's own message; both come from one failure object.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vantro {

struct HexFault {
  std::int32_t line = 0;    // the line of the file, from 1; 0 when the file was never read
  std::int32_t column = 0;  // the character in the line, from 1; 0 when the whole line is meant
  std::string cause;        // "checksum error", "an empty line", ...

  bool operator==(const HexFault&) const = default;
};

// "PATH:LINE:COLUMN: cause", without the column when it is 0 and without the line when it
// is 0. The path as the user gave it.
std::string DescribeHexFault(const std::string& path, const HexFault& fault);

// What a runtime failure of the parse carries besides its kind and message.
class HexFaultCarrier {
 public:
  explicit HexFaultCarrier(HexFault fault) : fault_(std::move(fault)) {}
  virtual ~HexFaultCarrier() = default;
  const HexFault& fault() const { return fault_; }

 private:
  HexFault fault_;
};

// A runtime failure of the parse (RangeCheckFailure, IntegerOverflowFailure or
// InputOutputFailure) that also says where in the file it arose. It is caught as the failure
// it derives from, and shows that failure's message.
template <typename Failure>
class HexParseFailure : public Failure, public HexFaultCarrier {
 public:
  template <typename... Arguments>
  explicit HexParseFailure(HexFault fault, Arguments&&... arguments)
      : Failure(std::forward<Arguments>(arguments)...), HexFaultCarrier(std::move(fault)) {}
};

// The fault that an exception of the parse carries, or nothing.
template <typename Exception>
const HexFault* FaultOf(const Exception& failure) {
  const auto* carrier = dynamic_cast<const HexFaultCarrier*>(&failure);
  return carrier != nullptr ? &carrier->fault() : nullptr;
}

}  // namespace vantro
