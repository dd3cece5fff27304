/*
 * Turns a serial-number request given as text into a plan, puts numbers into the memory image, and
 * hands them out one after another, keeping the next one in a file if wanted. ParseSerialPlan
 * checks the request, RefuseSerialPlace checks its address against an image, and StampSerial
 * writes the bytes that SerialFromBytes can turn back into a number. SerialNumbers holds the
 * counter behind a mutex, and Take stores the following number on disk before it gives one out.
 * Refusals and file errors come back as message strings.
 */
#include "operations/serial_numbers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "core/chip.h"
#include "core/hex_digits.h"
#include "core/platform.h"

namespace vantro {
namespace {

// The counter's end mark, 4294967296: one more than 32 bits hold, hence the 64-bit counter. It is
// stored in the file like a number, so exhaustion outlasts a restart.
constexpr std::uint64_t kPastLastNumber = std::uint64_t{0xFFFFFFFF} + 1;

// Takes digits only: no sign, no blanks. Leading zeros pass while the text stays within 20
// characters. The limit must be at least 9, or the subtraction below would wrap.
std::optional<std::uint64_t> ParseDecimal(const std::string& text, std::uint64_t limit) {
  if (text.empty() || text.size() > 20)
    return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so that the value never passes the limit. With limit 4294967295
    // and value 429496729, a digit 5 passes (4294967290 / 10 = 429496729) and a 6 is refused
    // (4294967289 / 10 = 429496728).
    if (value > (limit - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// A bare "0x" is too short for the hexadecimal branch and fails in ParseDecimal at the x.
std::optional<std::uint32_t> ParseSerialNumber(const std::string& text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const std::string digits = text.substr(2);
    if (digits.size() > 8)
      return std::nullopt;
    return ParseHexDigits(digits);
  }
  const std::optional<std::uint64_t> value = ParseDecimal(text, 0xFFFFFFFF);
  if (!value)
    return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::variant<SerialPlan, std::string> ParseSerialPlan(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    // For the last part colon is npos, and substr cuts the huge count to the end of the text. An
    // empty part, as in "0x7FF0::2", is kept and then refused as a number, so it doesn't select
    // the default.
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos)
      break;
    start = colon + 1;
  }
  const std::string usage =
      "--serial takes ADDR[:START[:STEP]] (e.g. 0x7FF0:1000:1), not \"" + text + "\"";
  if (parts.size() > 3)
    return usage;
  SerialPlan plan;
  // START and STEP begin with the plan's defaults; the address has none, but parts always holds at
  // least one entry, so its slot is filled or the function returns.
  std::optional<std::uint32_t> values[3] = {std::nullopt, plan.start, plan.step};
  for (std::size_t index = 0; index < parts.size(); ++index) {
    values[index] = ParseSerialNumber(parts[index]);
    if (!values[index])
      return usage;
  }
  plan.address = *values[0];
  plan.start = *values[1];
  plan.step = *values[2];
  // The upper bound is the last address at which the whole number still fits before the end of
  // flash.
  if (plan.address < kApplicationAreaStart || plan.address > kLargestFlashEnd + 1 - kSerialBytes)
    return "--serial: the address " + HexAddress(plan.address) +
           " lies outside the application area " + HexAddress(kApplicationAreaStart) + ".." +
           HexAddress(kLargestFlashEnd);
  if (plan.address % kSerialBytes != 0)
    return "--serial: the address " + HexAddress(plan.address) + " is not aligned to 4";
  if (plan.step == 0)
    return "--serial: the step must be at least 1";
  return plan;
}

// Returns the reason for refusal, or nothing when the place may be used. The overwrite option
// lifts only the check for data, not the range check.
std::optional<std::string> RefuseSerialPlace(const TPIC& image, std::uint32_t address,
                                             std::uint32_t areaEnd, bool overwrite) {
  if (address < kApplicationAreaStart || address > areaEnd + 1 - kSerialBytes) {
    return "the serial number's address " + HexAddress(address) +
           " lies outside the application area " + HexAddress(kApplicationAreaStart) + ".." +
           HexAddress(areaEnd);
  }
  if (overwrite)
    return std::nullopt;
  for (std::uint32_t offset = 0; offset < kSerialBytes; ++offset) {
    // Only the low 8 bits of a cell count, and 0xFF is taken as empty; file data that is itself
    // 0xFF therefore doesn't block the number.
    if ((image.Flash[address + offset] & 0xFF) != 0xFF) {
      return "the file holds data at the serial number's address " + HexAddress(address) +
             " (give --serial-overwrite to write the number over it)";
    }
  }
  return std::nullopt;
}

// Lowest byte first: 1000 (0x3E8) becomes E8 03 00 00. SerialFromBytes relies on the same order.
void StampSerial(TPIC& image, std::uint32_t address, std::uint32_t number) {
  for (std::uint32_t offset = 0; offset < kSerialBytes; ++offset) {
    image.Flash.at(address + offset) = (number >> (8 * offset)) & 0xFF;
    MarkFlashBlockUsed(image, address + offset);  // --only-used writes its block too
  }
}

std::uint32_t SerialFromBytes(std::span<const std::uint8_t, kSerialBytes> bytes) {
  std::uint32_t number = 0;
  for (std::uint32_t offset = 0; offset < kSerialBytes; ++offset)
    number |= std::uint32_t{bytes[offset]} << (8 * offset);
  return number;
}

std::string SerialText(std::uint32_t number) {
  return "#" + std::to_string(number);
}

// Three outcomes: an empty optional when the file doesn't exist, the number it holds, or an error
// text. A missing file is no error because WithFile then begins at the plan's start.
std::variant<std::optional<std::uint64_t>, std::string> ReadSerialFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (errno == ENOENT)
      return std::optional<std::uint64_t>{};
    return "cannot read the serial file " + file + ": " + std::strerror(errno);
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string content = text.str();
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r'))
    content.pop_back();
  const std::optional<std::uint64_t> next = ParseDecimal(content, kPastLastNumber);
  if (!next)
    return "the serial file " + file + " holds no next number";
  return std::optional<std::uint64_t>{*next};
}

// Writes a second file and renames it over the first, so that a failure before the rename leaves
// the old number in place. The data is synced first, or a crash could leave the new name on
// incomplete content.
std::optional<std::string> WriteSerialFile(const std::string& file, std::uint64_t next) {
  const std::string temporary = file + ".new";
  const int fd = platform::OpenFile(
      temporary, O_WRONLY | O_CREAT | O_TRUNC | platform::kOpenNotInherited, 0644);
  if (fd < 0)
    return "cannot write the serial file " + temporary + ": " + std::strerror(errno);
  const std::string text = std::to_string(next) + "\n";
  const std::ptrdiff_t written = platform::WriteSome(fd, text.data(), text.size());
  // Kept now because close may change errno before the message is built.
  int error = errno;
  bool ok = written == static_cast<std::ptrdiff_t>(text.size());
  if (ok && platform::SyncFile(fd) != 0) {
    ok = false;
    error = errno;
  }
  close(fd);
  if (!ok)
    return "cannot write the serial file " + temporary + ": " + std::strerror(error);
  if (platform::RenameOver(temporary, file) != 0)
    return "cannot replace the serial file " + file + ": " + std::strerror(errno);
  // The rename is durable once the folder is.
  std::filesystem::path folder = std::filesystem::path(file).parent_path();
  if (folder.empty())
    folder = ".";
  if (platform::SyncFolder(folder.string()) != 0)
    return "cannot sync " + folder.string() + ": " + std::strerror(errno);
  return std::nullopt;
}

SerialNumbers::SerialNumbers(const SerialPlan& plan) : plan_(plan), next_(plan.start) {}

// A mutex can't be moved, so the new object starts with its own. The other object isn't locked: no
// other thread may be using it during the move.
SerialNumbers::SerialNumbers(SerialNumbers&& other) noexcept
    : plan_(other.plan_), file_(std::move(other.file_)), next_(other.next_) {}

// A number in the file takes precedence over the plan's start. The file isn't created here but by
// the first Take.
std::variant<SerialNumbers, std::string> SerialNumbers::WithFile(const SerialPlan& plan,
                                                                 const std::string& file) {
  auto read = ReadSerialFile(file);
  if (auto* error = std::get_if<std::string>(&read))
    return *error;
  SerialNumbers numbers(plan);
  numbers.file_ = file;
  if (const auto& next = std::get<std::optional<std::uint64_t>>(read))
    numbers.next_ = *next;
  return numbers;
}

// The lock is held across the file write, so two threads can't get the same number. On a write
// error next_ stays as it was, and the next call tries the same number again.
SerialNumbers::Taken SerialNumbers::Take() {
  const std::lock_guard lock(mutex_);
  Taken taken;
  if (next_ > 0xFFFFFFFF) {
    taken.exhausted = true;
    return taken;
  }
  const std::uint64_t following = next_ + plan_.step;
  // Capped because ReadSerialFile refuses anything above the end mark: from 4294967290 with step
  // 10, 4294967300 is stored as 4294967296, and the next call reports exhausted.
  if (file_) {
    // Durable before the number is used: a crash after this skips it, never repeats it.
    if (const auto error = WriteSerialFile(*file_, std::min(following, kPastLastNumber))) {
      taken.error = *error;
      return taken;
    }
  }
  taken.number = static_cast<std::uint32_t>(next_);
  next_ = std::min(following, kPastLastNumber);
  return taken;
}

std::optional<std::uint32_t> SerialNumbers::Next() const {
  const std::lock_guard lock(mutex_);
  if (next_ > 0xFFFFFFFF)
    return std::nullopt;
  return static_cast<std::uint32_t>(next_);
}

}  // namespace vantro
