#include "cli/standard_streams.h"

#include <unistd.h>

namespace vantro::cli {

std::variant<FirmwareFile, std::string> ReadInputFile(const std::string& file, int in) {
  if (!IsStandardStream(file))
    return FirmwareFile::Read(file);
  // Nobody types a HEX file: a terminal there is a forgotten pipe, not a file to wait for.
  if (::isatty(in) == 1)
    return std::string(
        "standard input is a terminal; give the file through a pipe or "
        "redirection (vantro-cli upload - < firmware.hex), or name it");
  return FirmwareFile::ReadStream(in, kStandardInputName);
}

}  // namespace vantro::cli
