// The one failure of the link, as the terminal program says it: the code as the window's box
// has it, then what the backend knows of it (its error name, its call and what it means for
// the device), or what was being done.
#include <gtest/gtest.h>

#include <string>

#include "transport/pipe_transport.h"

namespace vantro {
namespace {

TEST(LinkFailureText, SaysTheCodeThenWhatHappened) {
  struct Case {
    LinkFailure failure;
    std::string text;
  };
  const Case cases[] = {
      {{LinkFailure::Kind::TransferFailed,
        OpenFailure::None,
        31,
        {"LIBUSB_ERROR_PIPE", "libusb_bulk_transfer", "the device stalled endpoint 0x81 on a read"},
        "the read"},
       "Error Code :31 (the device stalled endpoint 0x81 on a read; libusb_bulk_transfer: "
       "LIBUSB_ERROR_PIPE)"},
      {{LinkFailure::Kind::DeviceLost,
        OpenFailure::None,
        6,
        {"", "", "the pipe belongs to a device that has left the bus"},
        "the write"},
       "Error Code :6 (the pipe belongs to a device that has left the bus)"},
      {{LinkFailure::Kind::TransferFailed, OpenFailure::None, 121, {}, "the read"},
       "Error Code :121 (on the read)"},
      {{LinkFailure::Kind::OpenRefused,
        OpenFailure::AccessDenied,
        5,
        {"LIBUSB_ERROR_ACCESS", "libusb_open", "the device could not be opened"},
        "opening the pipes"},
       "Error Code :5 (the device could not be opened; libusb_open: LIBUSB_ERROR_ACCESS)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeFailure(c.failure), c.text);
  }
}

}  // namespace
}  // namespace vantro
