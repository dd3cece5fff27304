#include "station/serial_numbers.h"

#include <algorithm>
#include <vector>

#include "core/chip.h"
#include "core/durable_file.h"
#include "core/hex_digits.h"

namespace vantro {
namespace {

// What the file holds once every number has been handed out; an older "4294967296" says so too.
constexpr std::uint64_t kPastLastNumber = std::uint64_t{kLastSerialNumber} + 1;
constexpr std::uint64_t kOldPastLast = std::uint64_t{0xFFFFFFFF} + 1;
// A decimal number up to kOldPastLast and a line end fit many times over.
constexpr std::size_t kSerialFileLimit = 32;

std::optional<std::uint64_t> ParseDecimal(const std::string& text, std::uint64_t limit) {
  if (text.empty() || text.size() > 20)
    return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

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
  std::optional<std::uint32_t> values[3] = {std::nullopt, plan.start, plan.step};
  for (std::size_t index = 0; index < parts.size(); ++index) {
    values[index] = ParseSerialNumber(parts[index]);
    if (!values[index])
      return usage;
  }
  plan.address = *values[0];
  plan.start = *values[1];
  plan.step = *values[2];
  if (plan.address < kApplicationAreaStart || plan.address > kLargestFlashEnd + 1 - kSerialBytes)
    return "--serial: the address " + HexAddress(plan.address) +
           " lies outside the application area " + HexAddress(kApplicationAreaStart) + ".." +
           HexAddress(kLargestFlashEnd);
  if (plan.address % kSerialBytes != 0)
    return "--serial: the address " + HexAddress(plan.address) + " is not aligned to 4";
  if (plan.step == 0)
    return "--serial: the step must be at least 1";
  if (plan.start > kLastSerialNumber)
    return "--serial: the numbers end at 4294967294 (0xFFFFFFFE); 0xFFFFFFFF is what a chip "
           "without a number reads";
  return plan;
}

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
    if ((image.Flash[address + offset] & 0xFF) != 0xFF) {
      return "the file holds data at the serial number's address " + HexAddress(address) +
             " (give --serial-overwrite to write the number over it)";
    }
  }
  return std::nullopt;
}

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

std::variant<std::optional<std::uint64_t>, std::string> ReadSerialFile(const std::string& file) {
  const durable::ReadResult read = durable::ReadRegularFile(file, kSerialFileLimit);
  if (read.missing)
    return std::optional<std::uint64_t>{};
  if (!read.error.empty())
    return "cannot read the serial file " + file + ": " + read.error;
  std::string content = read.bytes;
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r'))
    content.pop_back();
  const std::optional<std::uint64_t> next =
      read.bytes.size() > kSerialFileLimit ? std::nullopt : ParseDecimal(content, kOldPastLast);
  if (!next)
    return "the serial file " + file + " holds no next number";
  return std::optional<std::uint64_t>{*next};
}

SerialNumbers::SerialNumbers(const SerialPlan& plan) : plan_(plan), next_(plan.start) {}

SerialNumbers::SerialNumbers(SerialNumbers&& other) noexcept
    : plan_(other.plan_), file_(std::move(other.file_)), next_(other.next_) {}

std::variant<SerialNumbers, std::string> SerialNumbers::WithFile(const SerialPlan& plan,
                                                                 const std::string& file) {
  auto read = ReadSerialFile(file);
  if (auto* error = std::get_if<std::string>(&read))
    return *error;
  SerialNumbers numbers(plan);
  numbers.file_ = file;
  return numbers;
}

SerialNumbers::Taken SerialNumbers::Take() {
  const std::lock_guard lock(mutex_);
  Taken taken;
  if (!file_) {
    if (next_ > kLastSerialNumber) {
      taken.exhausted = true;
      return taken;
    }
    taken.number = static_cast<std::uint32_t>(next_);
    next_ = std::min(next_ + plan_.step, kPastLastNumber);
    return taken;
  }
  // The file is the allocator: locked, read, advanced and made durable for every number, so
  // that every process and thread that shares it takes a number of its own. The lock file
  // stands beside the file that a symbolic link names, which is the file that changes.
  const std::string target = durable::ResolveLinks(*file_);
  const durable::FileLock::Taken held = durable::FileLock::Take(target + ".lock", true);
  if (!held.lock) {
    taken.error = "cannot lock the serial file " + *file_ + ": " + held.error;
    return taken;
  }
  auto read = ReadSerialFile(target);
  if (auto* error = std::get_if<std::string>(&read)) {
    taken.error = *error;
    return taken;
  }
  const std::uint64_t next = std::get<std::optional<std::uint64_t>>(read).value_or(plan_.start);
  if (next > kLastSerialNumber) {
    taken.exhausted = true;
    return taken;
  }
  const std::uint64_t following = std::min(next + plan_.step, kPastLastNumber);
  // Durable before the number is used: a crash after this skips it, never repeats it.
  if (const auto error = durable::ReplaceFile(target, std::to_string(following) + "\n")) {
    taken.error = "cannot replace the serial file " + *file_ + ": " + *error;
    return taken;
  }
  taken.number = static_cast<std::uint32_t>(next);
  return taken;
}

std::optional<std::uint32_t> SerialNumbers::Next() const {
  const std::lock_guard lock(mutex_);
  std::uint64_t next = next_;
  if (file_) {
    auto read = ReadSerialFile(*file_);
    if (std::holds_alternative<std::string>(read))
      return std::nullopt;
    next = std::get<std::optional<std::uint64_t>>(read).value_or(plan_.start);
  }
  if (next > kLastSerialNumber)
    return std::nullopt;
  return static_cast<std::uint32_t>(next);
}

}  // namespace vantro
