// A file that appears whole or not at all: the text goes into a temporary file beside the
// target, which is renamed over it once everything is written and synced. Made before the
// command talks to the device, so that an output that cannot be written is known at once.
#pragma once

#include <string>

namespace vantro::cli {

class WholeFile {
 public:
  WholeFile() = default;
  ~WholeFile();
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;

  // Creates the temporary file for the path; false with the reason when it cannot. A path that
  // is a symbolic link is written through to the link's target, as editors do; an existing
  // file keeps its permission bits, a new one gets those of the umask.
  bool Create(const std::string& path, std::string& error);

  // Writes the text, syncs it and renames it over the target; false with the reason.
  bool Commit(const std::string& text, std::string& error);

 private:
  void Discard();

  std::string target_;
  std::string temporary_;
  int fd_ = -1;
};

}  // namespace vantro::cli
