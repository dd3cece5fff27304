/*
 * Tells a raw binary from other files by the format or the name alone; the file itself is not
 * opened.
 */
#include "cli/file_format.h"

#include <algorithm>
#include <cctype>

namespace vantro::cli {

bool IsBinaryFile(const std::string& file, const std::string& format) {
  if (!format.empty())
    return format == "bin";
  // Without this, size() - 4 would wrap around for a name such as "a".
  if (file.size() < 4)
    return false;
  std::string extension = file.substr(file.size() - 4);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".bin";
}

}  // namespace vantro::cli
