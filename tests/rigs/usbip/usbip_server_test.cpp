// The USB/IP device server with the test in vhci-hcd's place: it attaches each device with one
// end of a socket pair, and the test plays the kernel's side over the other end, byte by byte
// as the kernel would read and write them (network byte order), without a kernel.
#include "rigs/usbip/usbip_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/device_clock.h"
#include "emulator/emulated_device.h"
#include "tests/rigs/usbip/usbip_host.h"

namespace vantro {
namespace {

using testing::FakeVhci;
using testing::Hex;
using testing::HostMessage;
using testing::UsbipHost;

const std::vector<std::uint8_t> kReadVersion = {0x00};
const std::vector<std::uint8_t> kResetDevice = {0xFF};
constexpr std::uint32_t kVersionReplyLength = 4;

// Every RET_SUBMIT header past its seqnum: devid, direction and ep 0, then status,
// actual_length, start_frame 0, number_of_packets 0xFFFFFFFF, error_count 0, 8 bytes of 0.
std::string RetSubmitHex(std::uint32_t seqnum, const std::string& status,
                         std::uint32_t actualLength) {
  char text[97];
  std::snprintf(text, sizeof text, "00000003%08x000000000000000000000000%s%08x00000000ffffffff",
                seqnum, status.c_str(), actualLength);
  return std::string(text) + "00000000" + "0000000000000000";
}

std::string EventText(const UsbipEvent& event) {
  if (event.kind == UsbipEvent::Kind::Attached)
    return "attached " + std::to_string(event.device) + " port " + std::to_string(event.port) +
           " devid " + std::to_string(event.devid);
  return "left " + std::to_string(event.device) + " port " + std::to_string(event.port) + " " +
         event.reason;
}

class UsbipServerTest : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  void Serve(std::vector<UsbipServedDevice> devices) {
    server_ = std::make_unique<UsbipServer>(vhci, std::move(devices));
    server_->onEvent = [this](const UsbipEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(EventText(event));
      changed_.notify_all();
    };
    thread_ = std::thread([this] {
      try {
        server_->Run();
      } catch (const std::exception& failure) {
        std::lock_guard lock(mutex_);
        failure_ = failure.what();
      }
      vhci.Abort();
    });
  }
  void Serve(EmulatedDevice& device) { Serve({UsbipServedDevice{&device, 0, std::nullopt}}); }

  // Stops the server; the devices may be looked at afterwards.
  void Stop() {
    if (!thread_.joinable())
      return;
    server_->RequestStop();
    thread_.join();
    EXPECT_EQ(failure_, "");
  }

  // The host of the n-th attach.
  std::unique_ptr<UsbipHost> Host(std::size_t n) {
    const auto attachment = vhci.WaitForAttachment(n);
    if (!attachment) {
      ADD_FAILURE() << "no attach " << n << ": " << failure_;
      return nullptr;
    }
    return std::make_unique<UsbipHost>(attachment->socket, attachment->devid);
  }

  std::vector<std::string> WaitForEvents(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return events_.size() >= count; });
    return events_;
  }

  // Devices outlive the server: it is stopped in TearDown, after the test's body.
  template <typename... Args>
  EmulatedDevice& AddDevice(Args... args) {
    devices_.push_back(std::make_unique<EmulatedDevice>(args...));
    return *devices_.back();
  }

  FakeVhci vhci;
  RealTimeClock realTime;  // for a device that takes the time of a real chip

 private:
  std::vector<std::unique_ptr<EmulatedDevice>> devices_;
  std::unique_ptr<UsbipServer> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::string failure_;
};

TEST_F(UsbipServerTest, AttachesAtFullSpeedAndAnswersTheKernelsEnumeration) {
  EmulatedDevice& device = AddDevice();
  Serve(device);
  const auto attachment = vhci.WaitForAttachment(0);
  ASSERT_TRUE(attachment);
  EXPECT_EQ(attachment->port, 0u);
  EXPECT_EQ(attachment->devid, 0x00010001u);
  EXPECT_EQ(attachment->speed, 2u);  // USB_SPEED_FULL
  UsbipHost host(attachment->socket, attachment->devid);

  // The device descriptor, first as the hub driver asks for it (64 bytes), then in part.
  HostMessage reply = host.Control(0x80, 6, 0x0100, 0, 64);
  EXPECT_EQ(Hex(reply.header), RetSubmitHex(1, "00000000", 18));
  EXPECT_EQ(Hex(reply.data), "1201000200000008d8040bff000101020001");
  EXPECT_EQ(Hex(host.Control(0x80, 6, 0x0100, 0, 8).data), "1201000200000008");

  // The configuration: its header alone, then with interface and both bulk endpoints.
  EXPECT_EQ(Hex(host.Control(0x80, 6, 0x0200, 0, 9).data), "090220000101008032");
  EXPECT_EQ(Hex(host.Control(0x80, 6, 0x0200, 0, 255).data),
            "090220000101008032"
            "0904000002ff000000"
            "07050102400000"
            "07058102400000");

  // Strings: the language list (US English), manufacturer and product in UTF-16LE.
  EXPECT_EQ(Hex(host.Control(0x80, 6, 0x0300, 0, 255).data), "04030904");
  const auto text = [&](std::uint8_t index) {
    const std::vector<std::uint8_t> bytes =
        host.Control(0x80, 6, static_cast<std::uint16_t>(0x0300 | index), 0x0409, 255).data;
    std::string ascii;
    EXPECT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], bytes.size());
    EXPECT_EQ(bytes[1], 0x03);
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      EXPECT_EQ(bytes[i + 1], 0x00);
      ascii += static_cast<char>(bytes[i]);
    }
    return ascii;
  };
  EXPECT_EQ(text(1), "Microchip Technology Inc.");
  EXPECT_EQ(text(2), "PIC18 USB bootloader (emulated)");

  // What a full-speed-only device does not have stalls (-EPIPE on the wire: 0xFFFFFFE0): the
  // device_qualifier the kernel asks of a USB 2.0 device, a third string, the BOS.
  for (const std::uint16_t value : std::vector<std::uint16_t>{0x0600, 0x0303, 0x0F00}) {
    reply = host.Control(0x80, 6, value, 0, 10);
    EXPECT_EQ(Hex(reply.header), RetSubmitHex(host.lastSeqnum(), "ffffffe0", 0)) << value;
    EXPECT_TRUE(reply.data.empty());
  }

  // Endpoint 1 is not there until the configuration is set.
  host.Submit(1, usbip::kDirectionOut, 1, {}, kReadVersion);
  EXPECT_EQ(host.Next().submit().status, usbip::kStatusStall);
  reply = host.Control(0x00, 9, 1, 0, 0);
  EXPECT_EQ(Hex(reply.header), RetSubmitHex(host.lastSeqnum(), "00000000", 0));
  EXPECT_EQ(Hex(host.Control(0x80, 8, 0, 0, 1).data), "01");
  EXPECT_EQ(Hex(host.Control(0x80, 0, 0, 0, 2).data), "0000");  // bus powered

  Stop();
  EXPECT_EQ(device.receivedPackets().size(), 0u);  // the stalled packet never reached it
}

// The endpoint kind changes the descriptors, not the exchange: either takes the two frames of
// the timing model for a command without flash work.
class UsbipEndpointKindTest : public UsbipServerTest,
                              public ::testing::WithParamInterface<EndpointKind> {};

TEST_P(UsbipEndpointKindTest, ExchangesAVersionQueryOnEndpointOne) {
  EmulatedDevice& device = AddDevice(Chip::Pic18F4550, 4);
  device.timing().endpoints = GetParam();
  Serve(device);
  auto host = Host(0);
  ASSERT_TRUE(host);
  const std::string endpoints = GetParam() == EndpointKind::Bulk ? "0705010240000007058102400000"
                                                                 : "0705010340000107058103400001";
  EXPECT_EQ(Hex(host->Control(0x80, 6, 0x0200, 0, 32).data).substr(36), endpoints);
  host->Enumerate();

  // The OUT transfer's reply carries how much went out and no data.
  const std::uint32_t out = host->Submit(1, usbip::kDirectionOut, 1, {}, kReadVersion);
  EXPECT_EQ(Hex(host->Next().header), RetSubmitHex(out, "00000000", 1));
  const std::uint32_t in = host->Submit(1, usbip::kDirectionIn, kVersionReplyLength);
  const HostMessage reply = host->Next();
  EXPECT_EQ(Hex(reply.header), RetSubmitHex(in, "00000000", 4));
  EXPECT_EQ(Hex(reply.data), "00020401");  // bootloader, version 4
  EXPECT_EQ(device.clock().Now(), std::chrono::milliseconds(2));

  // A reply longer than the transfer overflows it (-EOVERFLOW, 0xFFFFFFB5).
  host->Submit(1, usbip::kDirectionOut, 1, {}, kReadVersion);
  host->Next();
  const std::uint32_t shortIn = host->Submit(1, usbip::kDirectionIn, 2);
  const HostMessage overflow = host->Next();
  EXPECT_EQ(Hex(overflow.header), RetSubmitHex(shortIn, "ffffffb5", 2));
  EXPECT_EQ(Hex(overflow.data), "0002");

  Stop();
  EXPECT_EQ(device.receivedPackets(), (std::vector<std::vector<std::uint8_t>>{{0x00}, {0x00}}));
}

INSTANTIATE_TEST_SUITE_P(BulkAndInterrupt, UsbipEndpointKindTest,
                         ::testing::Values(EndpointKind::Bulk, EndpointKind::Interrupt));

TEST_F(UsbipServerTest, UnlinksTransfersThatTheDeviceHasNotAnswered) {
  EmulatedDevice& device = AddDevice();
  // The second packet is never taken (its OUT transfer stays pending, as for a device that
  // answers NAK).
  device.AddFault(Fault::AtExchange(1, FaultKind::TimeOutWrite));
  Serve(device);
  auto host = Host(0);
  ASSERT_TRUE(host);
  host->Enumerate();

  // An IN transfer with no reply waiting stays pending until the host's time-out unlinks it:
  // RET_UNLINK with -ECONNRESET (0xFFFFFF98), and no RET_SUBMIT for it ever.
  const std::uint32_t in = host->Submit(1, usbip::kDirectionIn, kVersionReplyLength);
  const std::uint32_t unlink = host->Unlink(in);
  char expected[97];
  std::snprintf(expected, sizeof expected, "00000004%08x000000000000000000000000ffffff98", unlink);
  EXPECT_EQ(Hex(host->Next().header), std::string(expected) + std::string(48, '0'));

  const std::uint32_t out = host->Submit(1, usbip::kDirectionOut, 1, {}, kReadVersion);
  HostMessage reply = host->Next();
  EXPECT_EQ(reply.submit().seqnum, out);  // nothing of the unlinked transfer came first
  const std::uint32_t answered = host->Submit(1, usbip::kDirectionIn, kVersionReplyLength);
  reply = host->Next();
  EXPECT_EQ(reply.submit().seqnum, answered);
  EXPECT_EQ(Hex(reply.data), "00020401");

  // An unlink after the reply: status 0.
  host->Unlink(answered);
  reply = host->Next();
  EXPECT_EQ(reply.unlink().status, usbip::kStatusOk);

  // The packet the device never takes: its OUT transfer is unlinked likewise.
  const std::uint32_t refused = host->Submit(1, usbip::kDirectionOut, 1, {}, kReadVersion);
  host->Unlink(refused);
  reply = host->Next();
  EXPECT_EQ(std::get_if<usbip::RetUnlink>(&reply.reply) != nullptr, true);
  EXPECT_EQ(reply.unlink().status, usbip::kStatusUnlinked);
  EXPECT_EQ(Hex(host->Exchange(kReadVersion, kVersionReplyLength).data), "00020401");
}

TEST_F(UsbipServerTest, AStalledEndpointStaysHaltedUntilTheHostClearsIt) {
  EmulatedDevice& device = AddDevice();
  device.AddFault(Fault::AtExchange(0, FaultKind::StallRead));
  Serve(device);
  auto host = Host(0);
  ASSERT_TRUE(host);
  host->Enumerate();

  EXPECT_EQ(host->Exchange(kReadVersion, kVersionReplyLength).submit().status, usbip::kStatusStall);
  // Halted: the next IN stalls without the device, and GET_STATUS of 0x81 says so.
  host->Submit(1, usbip::kDirectionIn, kVersionReplyLength);
  EXPECT_EQ(host->Next().submit().status, usbip::kStatusStall);
  EXPECT_EQ(Hex(host->Control(0x82, 0, 0, 0x81, 2).data), "0100");
  EXPECT_EQ(Hex(host->Control(0x82, 0, 0, 0x01, 2).data), "0000");

  // CLEAR_FEATURE(ENDPOINT_HALT) on 0x81, and the endpoint works again.
  EXPECT_EQ(host->Control(0x02, 1, 0, 0x81, 0).submit().status, usbip::kStatusOk);
  EXPECT_EQ(Hex(host->Control(0x82, 0, 0, 0x81, 2).data), "0000");
  EXPECT_EQ(Hex(host->Exchange(kReadVersion, kVersionReplyLength).data), "00020401");

  Stop();
  EXPECT_EQ(device.receivedPackets().size(), 2u);
}

TEST_F(UsbipServerTest, AResetUnplugsTheDeviceAndItComesBackAtTheSamePort) {
  EmulatedDevice& device = AddDevice();
  Serve(device);
  auto host = Host(0);
  ASSERT_TRUE(host);
  host->Enumerate();

  // The reset's OUT transfer ends; then the device is gone: its end of the socket closes.
  const std::uint32_t reset = host->Submit(1, usbip::kDirectionOut, 1, {}, kResetDevice);
  EXPECT_EQ(Hex(host->Next().header), RetSubmitHex(reset, "00000000", 1));
  EXPECT_TRUE(host->ClosedByDevice());
  EXPECT_EQ(WaitForEvents(2)[1], "left 0 port 0 reset");

  // Back once the port is free (an attach to a taken port fails the test) and the
  // re-enumeration time has passed on its clock, under a new devid.
  vhci.FreePort(0);
  const auto again = vhci.WaitForAttachment(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, 0u);
  EXPECT_EQ(again->devid, 0x00010002u);
  EXPECT_EQ(device.clock().Now(),
            device.timing().commandHandling + device.timing().Reenumeration());
  UsbipHost returned(again->socket, again->devid);
  EXPECT_EQ(returned.Control(0x80, 8, 0, 0, 1).data, std::vector<std::uint8_t>{0x00});
  returned.Enumerate();
  EXPECT_EQ(Hex(returned.Exchange(kReadVersion, kVersionReplyLength).data), "00020401");

  Stop();
  EXPECT_EQ(WaitForEvents(4),
            (std::vector<std::string>{"attached 0 port 0 devid 65537", "left 0 port 0 reset",
                                      "attached 0 port 0 devid 65538", "left 0 port 0 stopped"}));
}

// On a real-time clock the server holds each reply until the device's clock has reached the
// end of its transfer, and a device that reset comes back no earlier than its timing model
// says (bounds from below only: the machine may always be slower).
TEST_F(UsbipServerTest, OnARealTimeClockRepliesWaitUntilTheirTransfersEnd) {
  EmulatedDevice& device = AddDevice();
  device.UseClock(realTime);
  const DeviceTiming& timing = device.timing();
  Serve(device);
  auto host = Host(0);
  ASSERT_TRUE(host);
  host->Enumerate();

  // The OUT transfer ends with the frame it went out in, the IN transfer in a later frame.
  const DeviceDuration before = realTime.Now();
  EXPECT_EQ(Hex(host->Exchange(kReadVersion, kVersionReplyLength).data), "00020401");
  EXPECT_GE(realTime.Now(), before - before % timing.frame + 2 * timing.frame);

  const DeviceDuration resetSent = realTime.Now();
  host->Submit(1, usbip::kDirectionOut, 1, {}, kResetDevice);
  EXPECT_EQ(host->Next().submit().status, usbip::kStatusOk);
  EXPECT_TRUE(host->ClosedByDevice());
  vhci.FreePort(0);
  ASSERT_TRUE(vhci.WaitForAttachment(1));
  EXPECT_GE(realTime.Now(), resetSent + timing.commandHandling + timing.Reenumeration());
}

TEST_F(UsbipServerTest, ADepartureUnplugsInTheMiddleOfAnExchangeAndTheDeviceMayReturn) {
  EmulatedDevice& device = AddDevice();
  device.AddFault(Fault::AtExchange(1, FaultKind::Detach));
  Serve({UsbipServedDevice{&device, 3, std::chrono::milliseconds(300)}});
  auto host = Host(0);
  ASSERT_TRUE(host);
  host->Enumerate();
  EXPECT_EQ(Hex(host->Exchange(kReadVersion, kVersionReplyLength).data), "00020401");
  const DeviceDuration left = device.clock().Now();

  // The second packet's transfer never ends: the connection closes first.
  host->Submit(1, usbip::kDirectionOut, 1, {}, kReadVersion);
  EXPECT_TRUE(host->ClosedByDevice());
  EXPECT_EQ(WaitForEvents(2)[1], "left 0 port 3 departure");

  vhci.FreePort(3);
  const auto again = vhci.WaitForAttachment(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, 3u);
  EXPECT_EQ(device.clock().Now(), left + std::chrono::milliseconds(300));
  UsbipHost returned(again->socket, again->devid);
  returned.Enumerate();
  EXPECT_EQ(Hex(returned.Exchange(kReadVersion, kVersionReplyLength).data), "00020401");
}

TEST_F(UsbipServerTest, ServesSeveralDevicesEachOnItsOwnPortAndClock) {
  EmulatedDevice& first = AddDevice(Chip::Pic18F4550, 4);
  EmulatedDevice& second = AddDevice(Chip::Pic18F4455, 5, DeviceMode::Application);
  Serve({UsbipServedDevice{&first, 0, std::nullopt}, UsbipServedDevice{&second, 2, std::nullopt}});
  const auto a = vhci.WaitForAttachment(0);
  const auto b = vhci.WaitForAttachment(1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->port, 0u);
  EXPECT_EQ(b->port, 2u);
  EXPECT_EQ(a->devid, 0x00010001u);
  EXPECT_EQ(b->devid, 0x00020001u);
  UsbipHost hostA(a->socket, a->devid);
  UsbipHost hostB(b->socket, b->devid);
  hostB.Enumerate();
  hostA.Enumerate();

  // Interleaved: B's OUT, A's whole exchange, B's IN.
  hostB.Submit(1, usbip::kDirectionOut, 1, {}, kReadVersion);
  EXPECT_EQ(hostB.Next().submit().status, usbip::kStatusOk);
  EXPECT_EQ(Hex(hostA.Exchange(kReadVersion, kVersionReplyLength).data), "00020401");
  hostB.Submit(1, usbip::kDirectionIn, kVersionReplyLength);
  EXPECT_EQ(Hex(hostB.Next().data), "00020102");  // application firmware
  EXPECT_EQ(first.clock().Now(), std::chrono::milliseconds(2));
  EXPECT_EQ(second.clock().Now(), std::chrono::milliseconds(2));
}

TEST_F(UsbipServerTest, AConnectionTheHostEndsOrBreaksTakesTheDeviceAway) {
  EmulatedDevice& kept = AddDevice();
  EmulatedDevice& broken = AddDevice();
  Serve({UsbipServedDevice{&kept, 0, std::nullopt}, UsbipServedDevice{&broken, 1, std::nullopt}});
  auto first = vhci.WaitForAttachment(0);
  auto second = vhci.WaitForAttachment(1);
  ASSERT_TRUE(first && second);

  // A header whose command is no request: the stream is broken.
  UsbipHost host(second->socket, second->devid);
  host.SendRaw(std::vector<std::uint8_t>(usbip::kHeaderSize, 0x00));
  EXPECT_TRUE(host.ClosedByDevice());
  EXPECT_EQ(WaitForEvents(3)[2], "left 1 port 1 protocol error");

  ::shutdown(first->socket, SHUT_RDWR);
  EXPECT_EQ(WaitForEvents(4)[3], "left 0 port 0 host closed");
}

}  // namespace
}  // namespace vantro
