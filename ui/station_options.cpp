/*
 * Turns the station window's arguments into a StationCommandLine, or into a message about the
 * first one that cannot be used. A single pass goes from left to right; an option that takes its
 * value from the next argument moves the index past it, and an argument that is no option becomes
 * the job. The small parsers above it return nothing for bad text, and the caller words the
 * message. A rule that depends on the whole line is checked after the pass.
 */
#include "ui/station_options.h"

#include <optional>
#include <string_view>

namespace vantro {
namespace {

constexpr std::size_t kDefaultPlaces = 3;
constexpr std::size_t kMostPlaces = 16;
constexpr std::size_t kMostBoards = 1000000;

// A count of boards, decimal or hexadecimal with 0x, from 1 to kMostBoards.
std::optional<std::size_t> ParseCount(const std::string& text) {
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  const std::string digits = hex ? text.substr(2) : text;
  // A bare "0x" leaves no digits and is refused here, as is an empty value.
  if (digits.empty())
    return std::nullopt;
  std::size_t value = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    if (digit < 0)
      return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<std::size_t>(digit);
    // Checked after every digit, so value is at most kMostBoards before it is multiplied and
    // cannot wrap, however long the text is. "0x1F" gives 1, then 1 * 16 + 15 = 31.
    if (value > kMostBoards)
      return std::nullopt;
  }
  // Zero passes the loop, also as "000" or "0x0", and is refused here.
  if (value < 1)
    return std::nullopt;
  return value;
}

// Reads the list of places: "4550:app,4455" gives two, the first marked as running its
// application. Empty text stands for the default bench, and one bad part refuses the whole list.
std::optional<std::vector<BenchPlace>> ParsePlaces(const std::string& text) {
  std::vector<BenchPlace> places;
  if (text.empty()) {
    places.resize(kDefaultPlaces);
    return places;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // At the last part comma is npos; the length is then far larger than the text, and substr
    // stops at its end.
    std::string part = text.substr(start, comma - start);
    BenchPlace place;
    if (part.ends_with(":app")) {
      place.application = true;
      // Cuts off the four characters of ":app", so that only the chip number is left to look up.
      part.resize(part.size() - 4);
    }
    if (!part.empty()) {
      const std::optional<Chip> chip = ChipOfNumber(part);
      // The spelling is compared too, so other chips or other forms that ChipOfNumber may accept
      // are refused, in line with the message and the help.
      if (!chip || (part != "4550" && part != "4455"))
        return std::nullopt;
      place.chip = *chip;
    } else if (!place.application) {
      // An empty part, as in "4550,,4455" or after a trailing comma, is an error; ":app" alone is
      // allowed and keeps the chip that a new BenchPlace has.
      return std::nullopt;
    }
    places.push_back(place);
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  if (places.size() > kMostPlaces)
    return std::nullopt;
  return places;
}

// Whether the argument is the option NAME: alone, or as NAME=VALUE.
bool IsOption(const std::string& argument, std::string_view name) {
  // The character after the name must be "=", so "--emulated-fault" is not taken for "--emulated"
  // although it starts with it.
  return argument.starts_with(name) &&
         (argument.size() == name.size() || argument[name.size()] == '=');
}

// The value of the option at arguments[index] (IsOption): after its "=", or the next argument,
// which index then moves on to; nothing where the option ends the line.
std::optional<std::string> ValueOf(const std::vector<std::string>& arguments, std::size_t& index,
                                   std::string_view name) {
  const std::string& argument = arguments[index];
  // "--count=" gives an empty value rather than none, and ParseCount then refuses it.
  if (argument.size() > name.size())
    return argument.substr(name.size() + 1);
  if (index + 1 == arguments.size())
    return std::nullopt;
  // The index now stands on the value, and the caller's loop steps past it, so the value is not
  // read again as an option or a job. It is taken even if it begins with "-".
  return arguments[++index];
}

}  // namespace

std::variant<StationCommandLine, std::string> ParseStationCommandLine(
    const std::vector<std::string>& arguments) {
  StationCommandLine line;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    if (argument == "-h" || argument == "--help") {
      line.help = true;
    } else if (argument == "-V" || argument == "--version") {
      line.version = true;
    } else if (argument == "--start") {
      line.start = true;
    } else if (IsOption(argument, "--count")) {
      const std::optional<std::string> value = ValueOf(arguments, index, "--count");
      if (!value)
        return "--count needs a value (the number of good boards)";
      line.count = ParseCount(*value);
      if (!line.count)
        return "--count takes 1 to " + std::to_string(kMostBoards) + ", not \"" + *value + "\"";
    } else if (IsOption(argument, "--emulated")) {
      // The value is taken only after "=", and 11 is the length of "--emulated=". In "--emulated
      // 4455" the number would therefore be read as the job.
      const std::string value = argument == "--emulated" ? "" : argument.substr(11);
      line.emulated = ParsePlaces(value);
      if (!line.emulated) {
        return "--emulated takes 4550 or 4455, each with :app, several separated by commas, "
               "not \"" +
               value + "\"";
      }
    } else if (IsOption(argument, "--emulated-fault")) {
      const std::optional<std::string> value = ValueOf(arguments, index, "--emulated-fault");
      if (!value)
        return "--emulated-fault needs a value ([PLACE=]KIND[@ADDR][:COUNT])";
      auto fault = ParseEmulatedFault(*value);
      if (auto* error = std::get_if<std::string>(&fault))
        return *error;
      // Added to the list, so the option can be repeated and the faults keep the order of the
      // line.
      line.faults.push_back(std::get<EmulatedFault>(fault));
    } else if (argument.starts_with("-") && argument != "-") {
      // Comes after the known options, so whatever else begins with "-" ends here; a lone "-"
      // passes on as a job name.
      return "unknown option '" + argument + "'";
    } else if (line.job) {
      return "vantro-station opens one job, not also \"" + argument + "\"";
    } else {
      line.job = argument;
    }
  }
  // Checked after the loop, so "--emulated-fault" may stand before "--emulated" on the line.
  if (!line.faults.empty() && !line.emulated)
    return "--emulated-fault needs --emulated";
  return line;
}

// The number of default places and the chip names are written out in this text, so a change to
// kDefaultPlaces or ParsePlaces has to be made here too.
std::string StationHelp() {
  return "Usage: vantro-station [--emulated[=CHIPS]] [--emulated-fault FAULT]... [--start] "
         "[--count N] [JOB]\n"
         "The flashing station's window: a tile per place with PASS or FAIL and what to do\n"
         "next, over the job file JOB (NAME.vantro-job), which fixes the firmware, its\n"
         "SHA-256, the options and the log; the window cannot change it.\n"
         "\n"
         "  --start              start at once when the job checks clean\n"
         "  --count N            start no further board once N have passed (with those in\n"
         "                       progress), and close the window when they are done\n"
         "  --emulated[=CHIPS]   the emulated bench instead of the USB bus: three PIC18F4550\n"
         "                       places, or CHIPS as 4550 or 4455, each with :app, several\n"
         "                       separated by commas; boards come and go as at a bench\n"
         "  --emulated-fault [PLACE=]KIND[@ADDR][:COUNT]\n"
         "                       every board that arrives at PLACE (every place without it)\n"
         "                       fails: KIND one of no-reply, short, stall, leave, changed,\n"
         "                       long-wrong;\n"
         "                       ADDR the flash address whose exchange it hits, COUNT how\n"
         "                       many times (default: every time); repeatable\n"
         "  -h, --help           this help\n"
         "  -V, --version        the version\n";
}

}  // namespace vantro
