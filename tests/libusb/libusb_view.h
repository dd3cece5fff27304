// The bus as libusb shows it to a context of the test's own, apart from the backend under
// test: what the tests compare the backend's answers with. libusb_view.cpp calls libusb
// directly, so it never includes the USB library seam (and this header includes neither).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct libusb_context;

namespace vantro::testing {

// The place ("1-2") and device number of a 04d8:ff0b that libusb lists.
struct ListedDevice {
  std::string place;
  int address = 0;
};

// A libusb context of its own, for as long as the object lives.
class LibusbView {
 public:
  LibusbView();
  ~LibusbView();
  LibusbView(const LibusbView&) = delete;
  LibusbView& operator=(const LibusbView&) = delete;

  // False when libusb could not start.
  bool ok() const { return context_ != nullptr; }
  // Every 04d8:ff0b on the bus, in libusb's order; empty when libusb could not start.
  std::vector<ListedDevice> List() const;

 private:
  libusb_context* context_ = nullptr;
};

// The version of the libusb in use, as libusb itself says it.
struct LibusbVersionNumbers {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t micro = 0;
};
LibusbVersionNumbers LibusbVersionInUse();

}  // namespace vantro::testing
