// The command packets byte for byte: what each command sets, what it leaves, the lengths it
// sends and asks for, and how a version reply is read.
#include "transport/command_packets.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <numeric>
#include <vector>

#include "tests/support/pipe_transport_access.h"
#include "tests/support/scripted_library.h"

namespace vantro {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Sends each command through a real PipeTransport into a ScriptedLibrary and compares the bytes
// that arrive there. The parameterised test fills the send buffer with a pattern first, which
// separates the bytes a command sets from those it leaves. The sequence tests run several commands
// on one link, since the buffer carries over from one to the next. The version test needs no link
// and decodes reply buffers directly.
constexpr std::array<std::uint8_t, 16> kData = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                                0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};

// The size of sent is the expected packet length. Where bytesSet is smaller, the entries past it
// are placeholders that are not compared: of the 16 for ActivateBootloader, the first 4 count.
struct PacketCase {
  const char* name;
  std::function<std::int32_t(PipeTransport&)> send;
  Bytes sent;  // exactly the bytes that go out
  std::uint32_t replyLength;
  std::size_t bytesSet;  // the command sets bytes 0 .. bytesSet-1 of SendBuffer, no others
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in place of a
// dump of the object.
void PrintTo(const PacketCase& c, std::ostream* os) {
  *os << c.name;
}

// The link is built from library and observer, so it must stay declared after them: members are
// initialised in declaration order.
class CommandPacketTest : public ::testing::TestWithParam<PacketCase> {
 protected:
  testing::ScriptedLibrary library;
  SilentLinkObserver observer;
  PipeTransport link{library, observer};
};

TEST_P(CommandPacketTest, SetsOnlyItsBytesAndSendsThem) {
  const PacketCase& c = GetParam();
  // Without this the transaction returns before it reaches the library, and written would stay
  // empty.
  link.AllowExchanges(true);
  // Stale bytes from earlier commands: a recognisable pattern everywhere.
  PacketBuffer& stale = PipeTransportTestAccess::SendBuffer(link);
  // The values 0xA0 to 0xAF occur in no packet of the table, so a leftover byte cannot pass for
  // one the command set.
  for (std::size_t i = 0; i < stale.size(); ++i) {
    stale[i] = static_cast<std::uint8_t>(0xA0 + i % 16);
  }
  PacketBuffer expected = link.sendBuffer();
  // For ActivateBootloader this gives 5A 02 FE FF followed by A4 to AF: the twelve bytes after the
  // command must go out as they were.
  std::copy_n(c.sent.begin(), std::min(c.bytesSet, c.sent.size()), expected.begin());

  c.send(link);

  ASSERT_EQ(library.written.size(), 1u);
  // What went out: the command's bytes, then (for the hand-over) the stale rest.
  Bytes wire(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(c.sent.size()));
  EXPECT_EQ(library.written[0], wire);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(c.bytesSet)),
            Bytes(c.sent.begin(), c.sent.begin() + static_cast<std::ptrdiff_t>(c.bytesSet)));
  // Compares the whole buffer, so a command that clears or overwrites bytes beyond its own fails
  // even when those bytes are not sent.
  EXPECT_EQ(link.sendBuffer(), expected);
  // Calls 0 and 1 open the pipes, 2 is the write and 3 the read. The read is made even for
  // ResetDevice, with length 0.
  const std::string read = library.calls.at(3);
  EXPECT_EQ(read, "read:12:" + std::to_string(c.replyLength) + ":1000");
}

// Addresses go out low byte first: 0x012345 becomes 45 23 01. A flash read asks for the 5 header
// bytes plus the data, so 16 bytes give 21 and 2 bytes give 7. The names become part of the test
// names and must stay unique.
INSTANTIATE_TEST_SUITE_P(
    AllCommands, CommandPacketTest,
    ::testing::Values(
        PacketCase{"ReadVersion", SendReadVersion, {0x00}, 4, 1},
        PacketCase{"ReadFlash",
                   [](PipeTransport& l) { return SendReadFlash(l, 0x012345); },
                   {0x01, 0x10, 0x45, 0x23, 0x01},
                   21,
                   5},
        // The chip check: two bytes at the device ID, 5 bytes out, 7 reply bytes asked.
        PacketCase{"ReadFlashOfTwoBytes",
                   [](PipeTransport& l) { return SendReadFlash(l, 0x3FFFFE, 2); },
                   {0x01, 0x02, 0xFE, 0xFF, 0x3F},
                   7,
                   5},
        PacketCase{"WriteFlash",
                   [](PipeTransport& l) { return SendWriteFlash(l, 0x007FF0, kData); },
                   {0x02, 0x10, 0xF0, 0x7F, 0x00, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                    0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F},
                   1,
                   21},
        PacketCase{"EraseFlash",
                   [](PipeTransport& l) { return SendEraseFlash(l, 0x000800); },
                   {0x03, 0x01, 0x00, 0x08, 0x00},
                   1,
                   5},
        PacketCase{
            "SignFirmware", SendSignFirmware, {0x05, 0x02, 0xFE, 0x00, 0x00, 0x00, 0x00}, 1, 7},
        // Sixteen bytes go out, of which the command sets only the first four.
        PacketCase{"ActivateBootloader",
                   SendActivateBootloader,
                   {0x5A, 0x02, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                   16,
                   4},
        PacketCase{"ResetDevice", SendResetDevice, {0xFF}, 0, 1}),
    [](const ::testing::TestParamInfo<PacketCase>& p) { return p.param.name; });

// No pattern is filled in here: what a command finds in the buffer is what the commands before it
// left.
class PacketSequenceTest : public ::testing::Test {
 protected:
  testing::ScriptedLibrary library;
  SilentLinkObserver observer;
  PipeTransport link{library, observer};
  void SetUp() override { link.AllowExchanges(true); }
};

// The first two commands set byte 0 alone, so bytes 4 to 15 still hold the zeros the buffer
// started with.
TEST_F(PacketSequenceTest, HandOverAtStartCarriesTwelveZeroBytes) {
  SendReadVersion(link);
  SendResetDevice(link);
  SendActivateBootloader(link);
  EXPECT_EQ(library.written.back(),
            (Bytes{0x5A, 0x02, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The write puts kData at bytes 5 to 20 and the sign then overwrites bytes 0 to 6, so byte 7 is
// kData[2], 0x12, and byte 15 is kData[10], 0x1A.
TEST_F(PacketSequenceTest, HandOverAfterUploadCarriesItsLeftovers) {
  SendWriteFlash(link, 0x007FF0, kData);
  SendReadFlash(link, 0x007FF0);
  SendSignFirmware(link);
  SendActivateBootloader(link);
  // Byte 4 from the sign (address upper 0x00), 5..6 its data, 7..15 the last write's data.
  EXPECT_EQ(library.written.back(), (Bytes{0x5A, 0x02, 0xFE, 0xFF, 0x00, 0x00, 0x00, 0x12, 0x13,
                                           0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A}));
}

// Bytes 1 and 3 still belong to the hand-over, which shows that the buffer is not cleared between
// commands.
TEST_F(PacketSequenceTest, ResetAfterHandOverSendsOneByte) {
  SendActivateBootloader(link);
  SendResetDevice(link);
  EXPECT_EQ(library.written.back(), Bytes{0xFF});
  EXPECT_EQ(link.sendBuffer()[1], 0x02);
  EXPECT_EQ(link.sendBuffer()[3], 0xFF);
}

TEST(ReadVersionAnswerTest, ReadsStatusKindAndVersion) {
  struct Case {
    Bytes reply;
    FirmwareKind kind;
    std::uint8_t version;
  };
  // Byte 0 must be 0 and byte 3 must be 1 or 2 for a recognised kind; byte 2 is the version. The
  // 0x99 in the first row shows that byte 1 has no influence.
  const std::vector<Case> cases = {
      {{0x00, 0x99, 0x05, 0x01}, FirmwareKind::Bootloader, 5},
      {{0x00, 0x00, 0xFF, 0x01}, FirmwareKind::Bootloader, 255},
      {{0x00, 0x00, 0x05, 0x02}, FirmwareKind::Application, 5},
      {{0x01, 0x00, 0x05, 0x01}, FirmwareKind::Unrecognised, 5},
      {{0x5A, 0x00, 0x05, 0x02}, FirmwareKind::Unrecognised, 5},
      {{0x00, 0x00, 0x00, 0x00}, FirmwareKind::Unrecognised, 0},
      {{0x00, 0x00, 0x04, 0x03}, FirmwareKind::Unrecognised, 4},
  };
  for (const Case& c : cases) {
    PacketBuffer buffer{};
    std::copy(c.reply.begin(), c.reply.end(), buffer.begin());
    const VersionAnswer answer = ReadVersionAnswer(buffer);
    EXPECT_EQ(answer.kind, c.kind) << int(c.reply[0]) << " " << int(c.reply[3]);
    // The version is compared for bootloader rows alone; in the other rows the version column is
    // not checked.
    if (c.kind == FirmwareKind::Bootloader) {
      EXPECT_EQ(answer.version, c.version);
    }
  }
}

}  // namespace
}  // namespace vantro
