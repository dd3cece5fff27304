// vantro-cli's commands, one file each: its CLI11 definition (a subcommand of the program, with
// its own options) and, for the commands on one device, its run over the shared steps of
// DeviceRun.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/backend.h"
#include "cli/command_line.h"
#include "cli/device_run.h"
#include "cli/output_sink.h"
#include "cli/progress_display.h"

namespace vantro::cli {

// list: one line per attached device, with its place and what answers there.
CLI::App* DefineList(CLI::App& program, CommandLine& line);
int RunList(Backend& backend, OutputSink& sink, const ProgressDisplay::Clock& clock);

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

}  // namespace vantro::cli
