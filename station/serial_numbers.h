// Serial numbers of a flashing station: a number per board, stamped into the image as 4 bytes
// little-endian at an address of the application area before the image is flashed.
//
// The numbers come from one allocator that the station's threads share. With a serial file the
// file is the allocator: for every number taken, the file is locked (a lock file beside it),
// read, advanced, made durable (the file, then its folder) and unlocked before the number is
// handed out, so that any number of processes and threads sharing the file never hand one out
// twice, even when one is killed or the power fails a moment later. A number whose board then
// fails is not taken back: it is skipped. 0xFFFFFFFF, what erased flash reads, is never
// handed out: the numbers end at 0xFFFFFFFE.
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
// The last number handed out; 0xFFFFFFFF is what a chip without a number reads.
inline constexpr std::uint32_t kLastSerialNumber = 0xFFFFFFFE;

// What `--serial ADDR[:START[:STEP]]` asks for. Numbers with 0x are hexadecimal, others
// decimal; START and STEP are 1 when left out.
struct SerialPlan {
  std::uint32_t address = 0;
  std::uint32_t start = 1;
  std::uint32_t step = 1;
};

// The plan, or the reason the text is none (for a usage error). The address must lie in the
// largest chip's application area and be aligned to 4; START at most 0xFFFFFFFE; STEP is at
// least 1.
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
    bool exhausted = false;  // past 0xFFFFFFFE: the station stops
    std::string error;       // the serial file could not be read or written
  };

  // Without a file the numbers start at plan.start in every run.
  explicit SerialNumbers(const SerialPlan& plan);

  // With a serial file, whose next number (plan.start while the file does not exist) every
  // Take reads anew. Nothing but the error text when the file exists and cannot be read or
  // holds no number (checked here, before the first board).
  static std::variant<SerialNumbers, std::string> WithFile(const SerialPlan& plan,
                                                           const std::string& file);

  SerialNumbers(SerialNumbers&& other) noexcept;

  // The next number. With a file, the number after it is durable in the file before this
  // returns, under the file's lock; a number is never handed out twice.
  Taken Take();

  // The number the next Take of this allocator hands out (none when exhausted): without a
  // file, as this process counts; with one, what the file says now.
  std::optional<std::uint32_t> Next() const;

  const SerialPlan& plan() const { return plan_; }

 private:
  SerialPlan plan_;
  std::optional<std::string> file_;
  std::uint64_t next_;  // without a file; above kLastSerialNumber when all have been handed out
  mutable std::mutex mutex_;
};

// Reads the next number a serial file holds: a decimal number and a line end (at most 32
// bytes), "4294967295" or above when every number has been handed out. Nothing but the error
// text when it holds no number or is no regular file, nothing at all when it does not exist.
std::variant<std::optional<std::uint64_t>, std::string> ReadSerialFile(const std::string& file);

}  // namespace vantro
