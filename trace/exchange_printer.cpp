#include "trace/exchange_printer.h"

#include <chrono>

#include "transport/command_packets.h"
#include "transport/pipe_transport.h"

namespace vantro {
namespace {

std::string Seconds(DeviceDuration time) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f s", std::chrono::duration<double>(time).count());
  return text;
}

std::string Milliseconds(DeviceDuration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms",
                std::chrono::duration<double, std::milli>(duration).count());
  return text;
}

std::string ErrorText(std::uint32_t error) {
  std::string text = "error " + std::to_string(error);
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return text + ", no such device";
    case ERROR_ACCESS_DENIED:
      return text + ", access denied";
    case ERROR_INVALID_HANDLE:
      return text + ", invalid handle (device gone)";
    case ERROR_GEN_FAILURE:
      return text + ", transfer failed (stall)";
    case ERROR_SEM_TIMEOUT:
      return text + ", time-out";
    case ERROR_BUSY:
      return text + ", busy";
    default:
      return text;
  }
}

bool HasAddress(std::uint8_t command) {
  switch (static_cast<Command>(command)) {
    case Command::ReadFlash:
    case Command::WriteFlash:
    case Command::EraseFlash:
    case Command::SignFirmware:
      return true;
    default:
      return false;
  }
}

std::string Bytes(const std::vector<std::uint8_t>& bytes) {
  return bytes.empty() ? "-" : SpacedHex(bytes);
}

}  // namespace

std::string CommandName(std::uint8_t command) {
  switch (static_cast<Command>(command)) {
    case Command::ReadVersion:
      return "ReadVersion";
    case Command::ReadFlash:
      return "ReadFlash";
    case Command::WriteFlash:
      return "WriteFlash";
    case Command::EraseFlash:
      return "EraseFlash";
    case Command::SignFirmware:
      return "SignFirmware";
    case Command::ActivateBootloader:
      return "ActivateBootloader";
    case Command::ResetDevice:
      return "ResetDevice";
  }
  char text[16];
  std::snprintf(text, sizeof text, "command 0x%02X", command);
  return text;
}

std::string PacketName(std::span<const std::uint8_t> packet) {
  std::string name = CommandName(packet[0]);
  if (HasAddress(packet[0]) && packet.size() >= packet::kData) {
    char address[16];
    std::snprintf(
        address, sizeof address, " 0x%06X",
        static_cast<unsigned>(packet[packet::kAddressLow] | packet[packet::kAddressHigh] << 8 |
                              packet[packet::kAddressUpper] << 16));
    name += address;
  }
  return name;
}

std::string ExchangeLine(const TraceRecord& write, const TraceRecord* read) {
  std::string line = Seconds(write.start) + "  ";
  const std::vector<std::uint8_t>& out = write.data;
  line += out.empty() ? std::string("(empty packet)") : PacketName(out);
  line += "  out " + Bytes(out);
  DeviceDuration end = write.start + write.duration;
  if (write.Failed()) {
    line += "  code " + std::to_string(kExchangeFailed) +
            " (write failed: " + ErrorText(write.error) + ")";
  } else if (read == nullptr) {
    line += "  no read";
  } else {
    end = read->start + read->duration;
    line += "  in " + Bytes(read->data);
    if (read->Failed()) {
      line += "  code " + std::to_string(kExchangeFailed) +
              " (read failed: " + ErrorText(read->error) + ")";
    } else {
      const std::int32_t code = read->transferred == read->length  ? kExchangeComplete
                                : read->transferred < read->length ? kExchangeShort
                                                                   : kExchangeFailed;
      line += "  code " + std::to_string(code);
      if (code == kExchangeShort)
        line += " (" + std::to_string(read->transferred) + " of " + std::to_string(read->length) +
                " bytes)";
    }
  }
  return line + "  " + Milliseconds(end - write.start);
}

std::string DrainLine(const TraceRecord& read) {
  std::string line = Seconds(read.start) + "  drain read  in " + Bytes(read.data);
  line += read.Failed() ? "  " + ErrorText(read.error) : std::string("  ok");
  return line + "  " + Milliseconds(read.duration);
}

std::optional<std::string> OtherLine(const TraceRecord& record) {
  switch (record.kind) {
    case TraceKind::Open:
      if (!record.Failed())
        return std::nullopt;
      return Seconds(record.start) + "  open " + record.endpoint +
             (record.direction == ReadDirection ? " in" : " out") +
             " failed: " + ErrorText(record.error);
    case TraceKind::Arrived:
    case TraceKind::Left: {
      const std::string what = record.kind == TraceKind::Arrived ? "arrived" : "left";
      if (!record.places.empty())
        return Seconds(record.start) + "  device " + what + ": " + record.places.front();
      return Seconds(record.start) + "  device " + what + " (" + std::to_string(record.result) +
             " attached)";
    }
    default:
      return std::nullopt;
  }
}

ExchangePrinter::ExchangePrinter(std::FILE* stream, std::function<void()> beforeLine)
    : stream_(stream), beforeLine_(std::move(beforeLine)) {}

void ExchangePrinter::Put(const std::string& session, const std::string& line) {
  std::string whole = session.empty() ? line : "[" + session + "] " + line;
  whole += '\n';
  if (beforeLine_)
    beforeLine_();
  std::fwrite(whole.data(), 1, whole.size(), stream_);
  std::fflush(stream_);
}

void ExchangePrinter::Record(const TraceRecord& record) {
  const std::lock_guard lock(mutex_);
  const auto pending = pendingWrites_.find(record.session);
  if (record.kind == TraceKind::Read) {
    if (pending != pendingWrites_.end()) {
      Put(record.session, ExchangeLine(pending->second, &record));
      pendingWrites_.erase(pending);
    } else {
      Put(record.session, DrainLine(record));
    }
    return;
  }
  // Anything but the read of its reply ends a written exchange.
  if (pending != pendingWrites_.end()) {
    Put(record.session, ExchangeLine(pending->second, nullptr));
    pendingWrites_.erase(pending);
  }
  if (record.kind == TraceKind::Write) {
    if (record.Failed())
      Put(record.session, ExchangeLine(record, nullptr));
    else
      pendingWrites_[record.session] = record;
    return;
  }
  if (const std::optional<std::string> line = OtherLine(record))
    Put(record.session, *line);
}

}  // namespace vantro
