// vantro-cli's commands, one file each: its CLI11 definition (a subcommand of the program, with
// its own options, made through cli/definitions.h) and, for the commands on one device, its run
// over the shared steps of DeviceRun.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "cli/backend.h"
#include "cli/command_line.h"
#include "cli/device_run.h"
#include "cli/output_sink.h"
#include "cli/progress_display.h"

namespace vantro::cli {

// No device attached, and what to do about it; list says it without pointing to itself.
std::string NoDeviceMessage(bool fromList);

// list: one line per attached device, with its place and what answers there.
// With serialAddress (--serial ADDR) each bootloader's line shows the number read there.
CLI::App* DefineList(CLI::App& program, CommandLine& line);
int RunList(Backend& backend, OutputSink& sink, const ProgressDisplay::Clock& clock,
            std::optional<std::uint32_t> serialAddress = std::nullopt);

// The serial number that the board at the place holds at the address (a detection and a read
// of its 4 bytes, shown nowhere): none where no bootloader answers, the read fails or the chip
// holds 0xFFFFFFFF there.
std::optional<std::uint32_t> SerialAtPlace(Backend& backend, SharedStreams& streams,
                                           const std::string& place, std::uint32_t address);
// "serial:0x7FF0=1005" (--device): the address and the number, or nothing for another text.
std::optional<std::pair<std::uint32_t, std::uint32_t>> ParseSerialDevice(const std::string& text);

// info: what a file holds, without a device; in is standard input's descriptor (FILE "-").
CLI::App* DefineInfo(CLI::App& program, CommandLine& line);
int RunInfo(const CommandLine& line, OutputSink& sink, int in, const CLI::App* command);

// completion SHELL: the shell's completion, made from the program's definitions.
CLI::App* DefineCompletion(CLI::App& program, CommandLine& line);

CLI::App* DefineDetect(CLI::App& program, CommandLine& line);
Failure RunDetect(DeviceRun& run);
CLI::App* DefineUpload(CLI::App& program, CommandLine& line);
Failure RunUpload(DeviceRun& run);
CLI::App* DefineVerify(CLI::App& program, CommandLine& line);
Failure RunVerify(DeviceRun& run);
CLI::App* DefineRead(CLI::App& program, CommandLine& line);
Failure RunRead(DeviceRun& run);
CLI::App* DefineErase(CLI::App& program, CommandLine& line);
Failure RunErase(DeviceRun& run);
CLI::App* DefineReset(CLI::App& program, CommandLine& line);
Failure RunReset(DeviceRun& run);
CLI::App* DefineActivate(CLI::App& program, CommandLine& line);
Failure RunActivate(DeviceRun& run);

// job check FILE: whether a station's job is complete and its firmware the file it names.
CLI::App* DefineJob(CLI::App& program, CommandLine& line);
// A malformed job is a usage error with the hint to the command's help.
int RunJobCheck(OutputSink& sink, const std::string& path, const CLI::App* command);

// watch: the flashing station over upload, verify or read.
CLI::App* DefineWatch(CLI::App& program, CommandLine& line);

// What a station run needs of the program.
struct WatchRun {
  Backend& backend;
  CommandRequest request;  // of the command on each board
  SharedStreams& streams;
  OutputSink& sink;  // the program's: its JSON objects
  std::atomic<bool>* stop;
  std::string onlyPlace;              // --device
  std::size_t count = 0;              // --count, 0 for none
  std::size_t stopAfterFailures = 0;  // --stop-after-failures, 0 for never
  bool activate = false;
  bool bell = false;
  std::FILE* bellStream = stderr;
  ProgressDisplay::Clock clock;
  // The status of a board stopped at its safe point: 130, 143 or 129 by the signal.
  std::function<int()> interruptStatus;
  // Appends the board's record to the log, if one is kept; the error text when that fails.
  std::function<std::optional<std::string>(const std::string& object, const CommandRequest&,
                                           const CommandOutcome&)>
      log;

  int InterruptStatus() const { return interruptStatus ? interruptStatus() : 130; }
  std::optional<std::string> Log(const std::string& object, const CommandRequest& own,
                                 const CommandOutcome& outcome) const {
    return log ? log(object, own, outcome) : std::nullopt;
  }
};
int RunWatch(const WatchRun& run);

// The command's name: "upload", ...
std::string CommandName(CommandKind kind);

// The commands on one device, in the order of --help (after list).
struct DeviceCommand {
  CommandKind kind;
  CLI::App* (*define)(CLI::App& program, CommandLine& line);
  Failure (*run)(DeviceRun& run);
};
inline constexpr DeviceCommand kDeviceCommands[] = {
    {CommandKind::Detect, DefineDetect, RunDetect},
    {CommandKind::Upload, DefineUpload, RunUpload},
    {CommandKind::Verify, DefineVerify, RunVerify},
    {CommandKind::Read, DefineRead, RunRead},
    {CommandKind::Erase, DefineErase, RunErase},
    {CommandKind::Reset, DefineReset, RunReset},
    {CommandKind::Activate, DefineActivate, RunActivate},
};

// The run of the command of the kind.
Failure RunCommand(CommandKind kind, DeviceRun& run);

// Runs the request's command on the device at the place, through the library of that place
// (Backend::LibraryAt). stop, when set, asks the command to stop at its next safe point. The
// library's operation ends (EndOperation) before this returns.
CommandOutcome RunDeviceCommand(Backend& backend, UsbLibrary& library, const std::string& place,
                                const CommandRequest& request, OutputSink& sink,
                                const std::atomic<bool>* stop);

}  // namespace vantro::cli
