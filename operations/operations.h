// The bootloader operations, one per button: detection, upload with verification, reset and
// the hand-over from application firmware to the bootloader. Each runs to its end on the
// calling thread, reports through the session's reporter while it runs and returns what came
// of it; runtime failures propagate to the front end's guard.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/chip.h"  // kApplicationAreaStart, the target items
#include "operations/session.h"

namespace vantro {

// Detection: counts the devices, asks for the version and keeps what it found in
// session.detection (DeviceFound and BootloaderFound with it); logs the bootloader's version.
const DetectionResult& CheckForUsbKolvat(Session& session);

// Which reads a read-back uses.
enum class ReadLength {
  Short,    // 16 bytes, as the window reads
  Longest,  // 59 bytes when the device answers them completely (one probe per session), else 16
};

// How the image reaches the chip. The window writes every block and reads 16 bytes at a time;
// the terminal may leave out the writes of a block that the image holds only as 0xFF (its erase
// already left it so), which saves most of the device time of a small program, and read back in
// longer reads. Every block is erased and the whole area verified, unless only the used blocks
// are asked for: then only the blocks that the file set a byte in (0xFF included) are erased,
// written and verified, and every other block keeps what it held.
struct FlashOptions {
  bool writeBlankBlocks = true;
  ReadLength reads = ReadLength::Short;
  bool onlyUsedBlocks = false;
};

// How a verification reads (only the used blocks: those of the image, see FlashOptions).
struct VerifyOptions {
  ReadLength reads = ReadLength::Short;
  bool onlyUsedBlocks = false;
};

// What a verification found: the bytes not verified (differing, or in a read whose reply did
// not arrive whole), and the first of their addresses.
struct VerifyReport {
  static constexpr std::size_t kAddressesKept = 8;
  std::int32_t errorCount = 0;
  std::vector<std::uint32_t> firstDifferences;  // at most kAddressesKept, rising
  bool interrupted = false;                     // stopped on request before the end
  LinkFailure failure;                          // the first failure on the link, if any
};

// Why an upload (or a verification) was refused before its first packet.
enum class FitRefusal {
  None,
  DataBeyondEnd,      // the image holds data above the end of the target's area
  NoApplicationData,  // the image holds no data in the application area
};

struct FitCheck {
  FitRefusal refusal = FitRefusal::None;
  std::string message;               // for the user, when refused
  std::uint32_t bytesBelowArea = 0;  // bytes of the file in the bootloader's area: never sent
};

// Checks the loaded image against the application area of the target: refused when it holds
// a byte other than 0xFF above the area's end (0xFF there is what erased flash holds), or no
// byte other than 0xFF in the area (firmware linked without the bootloader's offset, a file
// of EEPROM data only). `outcome` ends the message: "written" for an upload, "compared" for a
// verification.
FitCheck CheckImageFits(const TPIC& image, int target, const std::string& outcome = "written");

// The target's name as its item in the target selection shows it: "PIC18F2455 / 4455" ...
std::string TargetName(int target);

// How far an upload got.
enum class UploadPhase {
  FileNotLoaded,  // the file was not found or the reader refused it: nothing was sent
  Refused,        // the image does not fit the target's area: nothing was sent
  Written,        // stopped on request during the erase and write
  Verified,       // written and read back (stopped on request in it, or with differences)
  Signed,         // verified without a difference, and the device confirmed the signature
};

struct FlashResult {
  UploadPhase phase = UploadPhase::Written;
  FitCheck fit;  // refused: nothing was sent
  VerifyReport verify;
  bool interrupted = false;           // stopped on request: not verified to the end, not signed
  bool signedFirmware = false;        // the device confirmed the signature with its whole reply
  bool signatureUnconfirmed = false;  // verified, but the signature's reply did not arrive whole
  std::size_t blocksWritten = 0;
  LinkFailure failure;  // the first failure on the link, if any
  // The blocks of the area that the file sets a byte in: with only the used blocks asked for,
  // all that were erased, written and verified.
  std::size_t usedBlocks = 0;
};

struct UploadResult {
  std::string fileName;  // the name part of the file that was loaded (or not)
  FlashResult flash;     // phase FileNotLoaded when the file did not load
};

// "1. Upload new Firmware": choose and load a HEX file (its fit line against the target's
// end), refuse an image that does not fit (with a notice), erase and write the application
// area of the target, read it back and compare, sign what verified.
UploadResult UploadFirmware(Session& session, int target);

// Loading a file named beforehand (the terminal's FILE), with the upload's log lines ("" and
// "HEX-file-name : NAME") but without the reader's fit line: the target is not known yet, and
// CheckLoadedImageFits says what the line would. Runtime failures of the reader propagate.
struct LoadResult {
  bool loaded = false;              // FileLoaded
  bool eepromOrConfigData = false;  // the file holds EEPROM or configuration data
  // Where and why the reader refused the file, as compilers report a line
  // ("firmware.hex:7:12: 'G' is not a hexadecimal digit"), where it knows; a binary's error.
  std::optional<std::string> refusal;
  std::string fileName;         // the name part of the path
  std::uint32_t byteCount = 0;  // a binary: the bytes loaded
};
LoadResult LoadNamedHexFile(Session& session, const std::string& path);
// The same over the file's bytes as read beforehand (so that what is loaded is what the caller
// took the digest of); path names the file in the lines and refusals.
LoadResult LoadNamedHexBytes(Session& session, const std::string& path,
                             std::span<const std::uint8_t> bytes);

// "PATH:LINE:COLUMN: cause" for a runtime failure of the reader that says where it arose.
std::optional<std::string> LocatedLoadFailure(const std::string& path,
                                              const std::exception& failure);

// A raw binary instead: its bytes from the address on, the rest of the image erased, as the
// image of a HEX file that holds only those bytes.
LoadResult LoadNamedBinaryFile(Session& session, const std::string& path, std::uint32_t address);
LoadResult LoadNamedBinaryBytes(Session& session, const std::string& path,
                                const std::vector<std::uint8_t>& bytes, std::uint32_t address);

// The fit check of the loaded image against the target, for a load without the fit line:
// data beyond the area's end also gets the reader's log line "## code don't fits into FLASH".
FitCheck CheckLoadedImageFits(Session& session, int target, const std::string& outcome);

// Steps 8 to 18 of the upload, on the image already loaded: the fit check (a refused image
// sends nothing and writes no line), the log lines of the start, erase and write of the
// application area of the target, read-back and comparison, and the signature with the
// closing lines, or "Flash-Error" (also when the signature's reply did not arrive whole).
FlashResult FlashLoadedImage(Session& session, int target, const FlashOptions& options = {});

// Reads the area [kApplicationAreaStart, end] back and compares it with the image.
VerifyReport VerifyLoadedImage(Session& session, std::uint32_t end,
                               const VerifyOptions& options = {});

// What a single exchange of a reset or a hand-over came to.
struct ResetResult {
  std::int32_t code = 0;  // the ResetDevice exchange's code
  LinkFailure failure;
};

// "2. Reset": sends ResetDevice and closes the operation in the log.
ResetResult ResetDeviceAndFinish(Session& session);

struct HandOverResult {
  std::int32_t activateCode = 0;  // the ActivateBootloader exchange's code
  std::int32_t resetCode = 0;     // the ResetDevice exchange's code
  LinkFailure failure;            // the first failure on the link, if any
};

// "Activate Bootloader": asks application firmware to hand over, resets, waits 2000 ms.
HandOverResult HandOverToBootloader(Session& session);

// End of the application area for the selected target: its flash end, item 0's when none is
// selected. The area starts at kApplicationAreaStart (core/chip.h).
std::uint32_t ApplicationAreaEnd(int selectedTarget);

}  // namespace vantro
