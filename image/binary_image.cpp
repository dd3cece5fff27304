/*
 * Places raw bytes into an image's flash and copies a flash range back out. The file route opens
 * the path, checks type and length from the descriptor, reads everything into a buffer and hands
 * that to the in-memory route, which alone stores cells and sets the size. Both routes erase the
 * image first, so a load that returns an error leaves it erased.
 */
#include "image/binary_image.h"
#include "core/hex_digits.h"
#include "core/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vantro {
namespace {

constexpr std::uint64_t kFlashCells = kFlashLast + 1;

std::optional<std::string> TooLong(std::uint64_t size, std::uint32_t address) {
  // The sum is 64-bit, so a huge size or address cannot wrap past the check. From 0x0800, 0x1F800
  // bytes end exactly at 0x1FFFF and fit; one more is refused.
  if (address + size <= kFlashCells)
    return std::nullopt;
  return std::to_string(size) + " bytes from " + HexAddress(address) + " reach " +
         HexAddress(address + size - 1) + ", beyond the flash (" + HexAddress(kFlashLast) + ")";
}

}  // namespace

BinaryLoad LoadBinaryBytes(const std::vector<std::uint8_t>& bytes, std::uint32_t address,
                           TPIC& image) {
  EraseTPIC(image);
  BinaryLoad load;
  if ((load.error = TooLong(bytes.size(), address)))
    return load;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    image.Flash[address + i] = bytes[i];
    MarkFlashBlockUsed(image, static_cast<std::uint32_t>(address + i));
  }
  load.size = static_cast<std::uint32_t>(bytes.size());
  return load;
}

BinaryLoad LoadBinaryFile(const std::string& path, std::uint32_t address, TPIC& image) {
  EraseTPIC(image);
  BinaryLoad load;
  const int fd =
      platform::OpenFile(path, O_RDONLY | platform::kOpenNotInherited | platform::kOpenNoTerminal);
  if (fd < 0 && errno == EISDIR) {
    load.error = path + " is not a regular file";  // a folder, where it cannot be opened
    return load;
  }
  if (fd < 0) {
    load.error = "cannot read " + path + ": " + std::strerror(errno);
    return load;
  }
  struct stat status {};
  // The length is known before a byte is read, so that a file far too long costs nothing.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    load.error = path + " is not a regular file";
    return load;
  }
  if ((load.error = TooLong(static_cast<std::uint64_t>(status.st_size), address))) {
    ::close(fd);
    *load.error = path + ": " + *load.error;
    return load;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
  std::size_t done = 0;
  // A read may deliver fewer bytes than asked, so each pass continues at done. Bytes appended to
  // the file after its length was taken are not read.
  while (done < bytes.size()) {
    const std::ptrdiff_t n = platform::ReadSome(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    // Zero means end of file. The message is built before the close, which could change errno.
    if (n <= 0) {
      // A file that shrank while it was read is as unreadable as one that failed.
      load.error = "cannot read " + path + ": " +
                   (n < 0 ? std::strerror(errno) : "it ended before its length");
      ::close(fd);
      return load;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return LoadBinaryBytes(bytes, address, image);
}

std::vector<std::uint8_t> BinaryOfRange(const TPIC& image, std::uint32_t first,
                                        std::uint32_t last) {
  std::vector<std::uint8_t> bytes;
  // The flash bound cuts off a last beyond the image and also ends the loop when last is
  // 0xFFFFFFFF, which address can never exceed. A first above last gives an empty result.
  for (std::uint32_t address = first; address <= last && address <= kFlashLast; ++address)
    bytes.push_back(static_cast<std::uint8_t>(image.Flash[address] & 0xFF));
  return bytes;
}

}  // namespace vantro
