// Serial numbers of a flashing station: a number per board, stamped into the image as 4 bytes
// little-endian at an address of the application area before the image is flashed.
//
// The numbers come from one allocator that the station's threads share. With a serial file the
// allocator keeps the next number across runs: before it hands a number out, the number after
// it is written to the file and made durable (the file, then its folder), so that no number is
// handed out twice, even when the program is killed or the power fails a moment later. A
// number whose board then fails is not taken back: it is skipped.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "image/memory_image.h"

namespace vantro {

inline constexpr std::uint32_t kSerialBytes = 4;

// What `--serial ADDR[:START[:STEP]]` asks for. Numbers with 0x are hexadecimal, others
// decimal; START and STEP are 1 when left out.
struct SerialPlan {
  std::uint32_t address = 0;
  std::uint32_t start = 1;
  std::uint32_t step = 1;
};

// The plan, or the reason the text is none (for a usage error). The address must lie in the
// largest chip's application area and be aligned to 4; STEP is at least 1.
std::variant<SerialPlan, std::string> ParseSerialPlan(const std::string& text);

// Parses one number as the option takes it: "0x1F" hexadecimal, "31" decimal, up to
// 0xFFFFFFFF; nothing for anything else.
std::optional<std::uint32_t> ParseSerialNumber(const std::string& text);

// Why the serial's 4 bytes cannot go at the address of an image for a target whose area ends
// at areaEnd, or nothing when they can: they must lie inside 0x0800..areaEnd, and the file must
// not hold data other than 0xFF there unless overwrite is given.
std::optional<std::string> RefuseSerialPlace(const TPIC& image, std::uint32_t address,
                                             std::uint32_t areaEnd, bool overwrite);

// Puts the number into the image's flash at the address, 4 bytes little-endian.
void StampSerial(TPIC& image, std::uint32_t address, std::uint32_t number);

// The number that 4 bytes (little-endian) hold.
std::uint32_t SerialFromBytes(std::span<const std::uint8_t, kSerialBytes> bytes);

// "#1042": a serial number as the station's lines show it.
std::string SerialText(std::uint32_t number);

// Hands out the station's numbers, under one lock across its threads.
class SerialNumbers {
 public:
  // A number handed out, or why none was.
  struct Taken {
    std::optional<std::uint32_t> number;
    bool exhausted = false;  // past 0xFFFFFFFF: the station stops
    std::string error;       // the serial file could not be read or written
  };

  // Without a file the numbers start at plan.start in every run.
  explicit SerialNumbers(const SerialPlan& plan);

  // With a serial file: the next number is read from it, or is plan.start when the file does
  // not exist. Nothing but the error text when the file exists and cannot be read or holds no
  // number.
  static std::variant<SerialNumbers, std::string> WithFile(const SerialPlan& plan,
                                                           const std::string& file);

  SerialNumbers(SerialNumbers&& other) noexcept;

  // The next number. With a file, the number after it is durable in the file before this
  // returns; a number is never handed out twice.
  Taken Take();

  // The number the next Take hands out (none when exhausted).
  std::optional<std::uint32_t> Next() const;

  const SerialPlan& plan() const { return plan_; }

 private:
  SerialPlan plan_;
  std::optional<std::string> file_;
  std::uint64_t next_;  // above 0xFFFFFFFF when every number has been handed out
  mutable std::mutex mutex_;
};

// Reads the next number a serial file holds: a decimal number and a line end, "4294967296"
// when every number has been handed out. Nothing but the error text when it holds no number,
// nothing at all when the file does not exist.
std::variant<std::optional<std::uint64_t>, std::string> ReadSerialFile(const std::string& file);

// Writes the next number into the serial file durably: into a new file beside it, synced, put
// in its place, and the folder synced. The error text when that fails.
std::optional<std::string> WriteSerialFile(const std::string& file, std::uint64_t next);

}  // namespace vantro
