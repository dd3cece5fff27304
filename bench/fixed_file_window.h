// The window of the upload benchmarks: answers the file dialog with one path, has one target
// selected and shows nothing else.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/null_window.h"

namespace vantro {

class FixedFileWindow : public NullWindow {
 public:
  explicit FixedFileWindow(std::string path, int target = kTargetPic18F4550)
      : path_(std::move(path)), target_(target) {}
  std::optional<std::string> RunOpenDialog(const OpenDialogSettings&) override { return path_; }
  int SelectedTarget() const override { return target_; }

 private:
  std::string path_;
  int target_;
};

}  // namespace vantro
