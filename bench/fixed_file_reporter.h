// The reporter of the upload benchmarks: answers the file choice with one path, names the
// target to flash and shows nothing.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/chip.h"
#include "operations/reporter.h"

namespace vantro {

class FixedFileReporter : public Reporter {
 public:
  explicit FixedFileReporter(std::string path, int target = kTargetPic18F4550)
      : path_(std::move(path)), target_(target) {}
  void AppendLogLine(const std::string&) override {}
  void SetStatusText(int, const std::string&) override {}
  void ShowNotice(const std::string&) override {}
  void Progress(const TransferProgress&) override {}
  void Finished() override {}
  void Failed(const TransferFailure&) override {}
  std::optional<std::string> ChooseFile(const OpenDialogSettings&) override { return path_; }
  void Wait(std::chrono::milliseconds) override {}
  int target() const { return target_; }

 private:
  std::string path_;
  int target_;
};

}  // namespace vantro
