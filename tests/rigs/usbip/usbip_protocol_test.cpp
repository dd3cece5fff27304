// The USB/IP headers byte for byte, vhci-hcd's sysfs files as the server reads and writes
// them, a stream that arrives in pieces, and the device list of vantro-usbip-device.
#include "rigs/usbip/usbip_protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/emulated_device.h"
#include "rigs/usbip/usbip_device_list.h"
#include "rigs/usbip/usbip_link.h"
#include "rigs/usbip/usbip_server.h"
#include "tests/rigs/usbip/usbip_host.h"

namespace vantro {
namespace {

using testing::Hex;

std::vector<std::uint8_t> FromHex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  std::string digits;
  for (const char c : text) {
    if (c != ' ')
      digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::span<const std::uint8_t, usbip::kHeaderSize> HeaderOf(const std::vector<std::uint8_t>& bytes) {
  return std::span<const std::uint8_t, usbip::kHeaderSize>(bytes.data(), usbip::kHeaderSize);
}

// A CMD_SUBMIT as the kernel's protocol description shows one captured from the wire (an
// interrupt IN of 64 bytes to endpoint 1): every word big endian.
TEST(UsbipProtocolTest, DecodesASubmitInNetworkByteOrder) {
  const std::vector<std::uint8_t> captured = FromHex(
      "00000001 00000d05 0001000f 00000001 00000001 00000200 00000040 ffffffff 00000000 "
      "00000004 00000000 00000000");
  const auto request = usbip::DecodeRequest(HeaderOf(captured));
  ASSERT_TRUE(request);
  const auto& submit = std::get<usbip::CmdSubmit>(*request);
  EXPECT_EQ(submit.seqnum, 0x0d05u);
  EXPECT_EQ(submit.devid, 0x0001000fu);
  EXPECT_EQ(submit.direction, usbip::kDirectionIn);
  EXPECT_EQ(submit.ep, 1u);
  EXPECT_EQ(submit.transferFlags, 0x200u);
  EXPECT_EQ(submit.transferBufferLength, 64u);
  EXPECT_EQ(submit.startFrame, 0xffffffffu);
  EXPECT_EQ(submit.numberOfPackets, 0u);
  EXPECT_EQ(submit.interval, 4u);
  EXPECT_EQ(usbip::DataLength(submit), 0u);  // an IN transfer carries no data to the device
  EXPECT_EQ(Hex(usbip::Encode(submit)), Hex(captured));

  // The setup bytes are the request as on the bus: GET_DESCRIPTOR(device), 18 bytes.
  const std::vector<std::uint8_t> control = FromHex(
      "00000001 00000002 00010002 00000001 00000000 00000000 00000012 00000000 00000000 "
      "00000000 80060001 00001200");
  const auto controlRequest = usbip::DecodeRequest(HeaderOf(control));
  ASSERT_TRUE(controlRequest);
  const auto& setupRequest = std::get<usbip::CmdSubmit>(*controlRequest);
  const usbip::SetupPacket setup = usbip::SetupPacket::From(setupRequest.setup);
  EXPECT_EQ(setup.requestType, 0x80);
  EXPECT_EQ(setup.request, 6);
  EXPECT_EQ(setup.value, 0x0100);
  EXPECT_EQ(setup.index, 0);
  EXPECT_EQ(setup.length, 18);
  EXPECT_EQ(Hex(setup.Bytes()), "8006000100001200");
}

TEST(UsbipProtocolTest, EncodesTheServersRepliesAndDecodesAnUnlink) {
  EXPECT_EQ(Hex(usbip::Encode(usbip::RetSubmit{0x0d06, usbip::kStatusOk, 0x40, 0})),
            "00000003"
            "00000d06"
            "00000000"
            "00000000"
            "00000000"  // devid, dir, ep: 0
            "00000000"
            "00000040"
            "00000000"
            "ffffffff"
            "00000000"  // status .. error_count
            "0000000000000000");
  EXPECT_EQ(Hex(usbip::Encode(usbip::RetSubmit{7, usbip::kStatusStall, 0, 0})).substr(40, 8),
            "ffffffe0");
  EXPECT_EQ(Hex(usbip::Encode(usbip::RetUnlink{0x0102, usbip::kStatusUnlinked})),
            "00000004"
            "00000102"
            "000000000000000000000000"
            "ffffff98" +
                std::string(48, '0'));

  const std::vector<std::uint8_t> unlink =
      FromHex("00000002 00000009 00010002 00000000 00000000 00000008" + std::string(48, '0'));
  const auto request = usbip::DecodeRequest(HeaderOf(unlink));
  ASSERT_TRUE(request);
  EXPECT_EQ(std::get<usbip::CmdUnlink>(*request).seqnum, 9u);
  EXPECT_EQ(std::get<usbip::CmdUnlink>(*request).unlinkSeqnum, 8u);

  // A reply's command is no request, nor is anything else.
  for (const char* command : {"00000003", "00000004", "00000000", "01000000"}) {
    const std::vector<std::uint8_t> header = FromHex(command + std::string(88, '0'));
    EXPECT_FALSE(usbip::DecodeRequest(HeaderOf(header))) << command;
  }
}

// The kernel writes a request and its data in pieces that need not match the messages.
TEST(UsbipLinkTest, TakesRequestsThatArriveInPieces) {
  EmulatedDevice device;
  UsbipLink link(device);
  usbip::CmdSubmit configure;
  configure.seqnum = 1;
  configure.setup = usbip::SetupPacket{0x00, 9, 1, 0, 0}.Bytes();
  usbip::CmdSubmit out;
  out.seqnum = 2;
  out.ep = 1;
  out.transferBufferLength = 1;
  usbip::CmdSubmit in = out;
  in.seqnum = 3;
  in.direction = usbip::kDirectionIn;
  in.transferBufferLength = 4;
  std::vector<std::uint8_t> stream;
  for (const usbip::CmdSubmit& request : {configure, out, in}) {
    const auto header = usbip::Encode(request);
    stream.insert(stream.end(), header.begin(), header.end());
    if (request.seqnum == 2)
      stream.push_back(0x00);  // ReadVersion
  }
  for (const std::uint8_t byte : stream)
    ASSERT_TRUE(link.Receive(std::span<const std::uint8_t>(&byte, 1)));

  const auto replies = link.TakeDue(device.clock().Now());
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(Hex(replies[1]).substr(40, 16), "0000000000000001");  // status 0, 1 byte out
  EXPECT_EQ(replies[2].size(), usbip::kHeaderSize + 4);
  EXPECT_EQ(
      Hex(std::vector<std::uint8_t>(replies[2].begin() + usbip::kHeaderSize, replies[2].end())),
      "00020401");
  EXPECT_EQ(device.receivedPackets(), (std::vector<std::vector<std::uint8_t>>{{0x00}}));

  // A header that is no request breaks the stream.
  EXPECT_FALSE(link.Receive(std::vector<std::uint8_t>(usbip::kHeaderSize, 0xEE)));
}

// vhci-hcd's status as kernels since 4.13 write it (hub, port, state, ...) and as older ones
// did (without the hub); state 004 is a free port, 006 one in use. A full-speed device takes
// only a port of the USB 2.0 hub ("hs").
TEST(SysfsVhciTest, ReadsWhichPortIsFree) {
  const std::string current =
      "hub port sta spd dev      sockfd local_busid\n"
      "hs  0000 006 002 00010001 000005 1-1\n"
      "hs  0001 004 000 00000000 000000 0-0\n"
      "ss  0008 004 000 00000000 000000 0-0\n";
  EXPECT_EQ(SysfsVhci::PortFreeInStatus(current, 0), false);
  EXPECT_EQ(SysfsVhci::PortFreeInStatus(current, 1), true);
  EXPECT_EQ(SysfsVhci::PortFreeInStatus(current, 8), std::nullopt);  // SuperSpeed only
  EXPECT_EQ(SysfsVhci::PortFreeInStatus(current, 2), std::nullopt);
  const std::string older =
      "port sta spd dev      socket           local_busid\n"
      "0000 004 000 00000000         c5a7bb80 1-2.3\n"
      "0001 005 002 00010002         d8cee980 2-3.4\n";
  EXPECT_EQ(SysfsVhci::PortFreeInStatus(older, 0), true);
  EXPECT_EQ(SysfsVhci::PortFreeInStatus(older, 1), false);
}

TEST(SysfsVhciTest, WritesPortSocketDevidAndSpeedIntoAttach) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("vantro-vhci-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  std::ofstream(directory / "status") << "hub port sta spd dev      sockfd local_busid\n"
                                         "hs  0000 004 000 00000000 000000 0-0\n"
                                         "hs  0001 006 002 00010001 000005 1-2\n";
  std::ofstream(directory / "attach").flush();
  SysfsVhci vhci(directory.string());
  EXPECT_TRUE(vhci.PortFree(0));
  EXPECT_FALSE(vhci.PortFree(1));
  EXPECT_THROW(vhci.PortFree(9), std::runtime_error);
  vhci.Attach(3, 7, 0x00010002, 2);
  std::stringstream written;
  written << std::ifstream(directory / "attach").rdbuf();
  EXPECT_EQ(written.str(), "3 7 65538 2");
  std::filesystem::remove_all(directory);
  EXPECT_THROW(vhci.PortFree(0), std::runtime_error);  // no vhci-hcd
}

TEST(UsbipDeviceListTest, ReadsChipsModesVersionsAndFaults) {
  std::string error;
  const auto choices = ParseUsbipDeviceList(
      {"4550,4455:app", "4550:v5:leave@20:return=500", "4455:stall-read@3"}, &error);
  ASSERT_TRUE(choices) << error;
  ASSERT_EQ(choices->size(), 4u);
  EXPECT_EQ((*choices)[0].chip, Chip::Pic18F4550);
  EXPECT_EQ((*choices)[0].mode, DeviceMode::Bootloader);
  EXPECT_EQ((*choices)[0].bootloaderVersion, 4);
  EXPECT_EQ((*choices)[1].chip, Chip::Pic18F4455);
  EXPECT_EQ((*choices)[1].mode, DeviceMode::Application);
  EXPECT_EQ((*choices)[1].bootloaderVersion, 5);
  EXPECT_EQ((*choices)[2].bootloaderVersion, 5);
  EXPECT_EQ((*choices)[2].returnAfter, std::chrono::milliseconds(500));
  ASSERT_EQ((*choices)[2].faults.size(), 1u);
  EXPECT_EQ((*choices)[2].faults[0].kind, FaultKind::Detach);
  EXPECT_EQ((*choices)[2].faults[0].exchange, 20u);
  EXPECT_EQ((*choices)[3].faults[0].kind, FaultKind::StallRead);

  // The device made from a choice leaves on the exchange its fault names.
  EmulatedDevice device = (*choices)[2].Make();
  const std::vector<std::uint8_t> version{0x00};
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(device.ReceivePacket(version), TransferOutcome::Ok);
  EXPECT_EQ(device.ReceivePacket(version), TransferOutcome::Gone);

  for (const char* wrong : {"4551", "4550:bootloader", "4550:leave@", "4550:leave@x", "4550:melt@3",
                            "4550:v", "4550:v300", "", "4550,,4455"}) {
    EXPECT_FALSE(ParseUsbipDeviceList({wrong}, &error)) << wrong;
  }
  EXPECT_EQ(error, "not a device: \"\"");
}

}  // namespace
}  // namespace vantro
