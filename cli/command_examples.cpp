/*
 * Keeps the example command lines for the help and lays them out as text. The table maps a
 * command's name to pairs of a line and its explanation, and CommandExamples looks a name up and
 * joins its pairs. Program::Define puts the result in front of each command's footer. A key must
 * equal the command's name exactly: a misspelt one raises no error, its examples are just absent
 * from the help.
 */
#include "cli/command_examples.h"

#include <map>
#include <utility>
#include <vector>

namespace vantro::cli {
namespace {

using Examples = std::vector<std::pair<const char*, const char*>>;

// The map is built on the first call and kept until the program ends, so it does not depend on the
// order in which other files' statics are constructed. The pairs hold pointers to string literals,
// which live as long as the program. A long line is broken by hand with a backslash, a line break
// and an indent, so that it still runs as one command when pasted into a shell.
const std::map<std::string, Examples>& Table() {
  static const std::map<std::string, Examples> table{
      {"help", {{"vantro-cli help upload", "the options of upload"}}},
      {"list",
       {{"vantro-cli list", "every attached device with its place"},
        {"vantro-cli --emulated=4550,4455:app list", "two emulated devices"}}},
      {"detect",
       {{"vantro-cli detect", "the bootloader's version and the chip"},
        {"vantro-cli -d 1-4.2 detect", "the device at place 1-4.2"}}},
      {"upload",
       {{"vantro-cli upload firmware.hex --reset", "flash, verify, sign and start it"},
        {"vantro-cli upload app.bin --address 0x1000", "a raw binary from 0x1000"},
        {"vantro-cli --all --quiet upload firmware.hex", "every attached board at once"},
        {"objcopy -O ihex app.elf /dev/stdout | vantro-cli upload -", "from standard input"},
        {"vantro-cli --emulated --emulated-fault no-reply@0x1000:1 \\\n      upload fw.hex --retry "
         "1",
         "a failing emulated board, flashed again"}}},
      {"verify",
       {{"vantro-cli verify firmware.hex", "compare the chip with the file"},
        {"vantro-cli verify firmware.hex --serial 0x7FF0", "leave a serial number out"}}},
      {"read",
       {{"vantro-cli read backup.hex", "the application area into a HEX file"},
        {"vantro-cli read boot.bin --range 0x0000-0x07FF", "the bootloader as a binary"},
        {"vantro-cli read - | sha256sum", "the HEX on standard output"}}},
      {"erase", {{"vantro-cli erase", "erase the application area"}}},
      {"reset", {{"vantro-cli reset --wait 10", "start the firmware, wait up to 10 s for it"}}},
      {"activate", {{"vantro-cli activate", "from application firmware into the bootloader"}}},
      {"watch",
       {{"vantro-cli --log boards.jsonl watch upload firmware.hex \\\n"
         "      --serial 0x7FF0:1000 --serial-file serial.txt",
         "a station that numbers and logs every board"},
        {"vantro-cli --emulated=4550,4455 watch upload firmware.hex --count 4",
         "try the station on an emulated bench"},
        {"vantro-cli --emulated --emulated-fault emu-1=stall@0x0800:1 \\\n"
         "      watch upload fw.hex --retry 1",
         "each board at emu-1 fails once, then succeeds"},
        {"vantro-cli watch --job line.vantro-job --operator \"Ann (badge 17)\"",
         "the station of a job, with who works at it"}}},
      {"job",
       {{"vantro-cli job check line.vantro-job",
         "whether the job is complete and its firmware the file it names"}}},
      {"info",
       {{"vantro-cli info firmware.hex", "the fit, the used blocks and the SHA-256"},
        {"vantro-cli --json info app.bin --address 0x1000", "a binary, as JSON"}}},
      {"completion",
       {{"source <(vantro-cli completion bash)", "complete in this shell"},
        {"vantro-cli completion bash \\\n"
         "      > ~/.local/share/bash-completion/completions/vantro-cli",
         "for this user (the package installs it for all)"}}},
  };
  return table;
}

}  // namespace

std::string CommandExamples(const std::string& command) {
  const auto found = Table().find(command);
  // An empty result instead of an error lets the caller append its own footer text without a
  // special case.
  if (found == Table().end())
    return "";
  std::string text = "Examples:\n";
  // The pairs keep the order of the table, each explanation on a line of its own below its command
  // and indented further. The text ends with a line break, so the caller's next sentence starts on
  // a new line.
  for (const auto& [line, what] : found->second)
    text += "  " + std::string(line) + "\n          " + what + "\n";
  return text;
}

}  // namespace vantro::cli
