// The reader's text input: one file (or a byte buffer) read front to back through a buffer, so
// the parse costs no system call per character. It keeps the rules the parser relies on: a
// read returns the next byte untranslated; at the end of the text, or at a 0x1A byte inside
// it, a read returns 0x1A and stays there; a line ends with CR LF, CR or LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vantro {

// The code of the input/output failure for an errno value of a file operation, in the
// numbering of the failure messages (2 file not found, 3 bad path, 4 too many open files,
// 5 access denied, ...).
int InputOutputCodeFor(int errnoValue);

class HexTextInput {
 public:
  static constexpr std::uint8_t kEndOfFile = 0x1A;

  // Opens the file for reading; IsOpen tells whether that worked. Never throws.
  explicit HexTextInput(const std::string& path);
  // Reads the bytes of a buffer that outlives the input, as if they were a file.
  explicit HexTextInput(std::span<const std::uint8_t> text);
  ~HexTextInput();  // closes a file still open, without a report

  HexTextInput(const HexTextInput&) = delete;
  HexTextInput& operator=(const HexTextInput&) = delete;

  bool IsOpen() const { return fd_ >= 0 || !fromFile_; }
  // The input/output failure code of a failed open.
  int OpenErrorCode() const { return openError_; }

  // The next character; 0x1A at the end, and again for every later read. A failed read of
  // the file throws InputOutputFailure.
  std::uint8_t ReadChar() {
    if (next_ == end_ && !Refill())
      return kEndOfFile;
    const std::uint8_t c = *next_;
    if (c != kEndOfFile)
      ++next_;
    return c;
  }

  // Drops characters up to and including the next line end (CR, LF, or CR LF); stops in
  // front of 0x1A.
  void SkipLine();

  // After a read gave 0x1A: true when that was a byte 0x1A inside the text, false at its end.
  bool AtEndMark() const { return next_ != end_ && *next_ == kEndOfFile; }

  // Closes the file; a failed close throws InputOutputFailure. Nothing to do for a buffer.
  void Close();

 private:
  bool Refill();  // false at the end of the text

  bool fromFile_;
  int fd_ = -1;
  int openError_ = 0;
  bool atEnd_ = false;
  std::unique_ptr<std::uint8_t[]> buffer_;
  const std::uint8_t* next_ = nullptr;
  const std::uint8_t* end_ = nullptr;
};

}  // namespace vantro
