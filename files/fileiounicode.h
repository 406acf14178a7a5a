// The Unicode text files: FileIOUnicode translates the content between the workspace character
// set and UTF-8 through a caller's converter; FileIOUTF16 and FileIOUTF8 are the fixed UTF-16 and
// UTF-8 forms, which make their own converters and handle byte-order marks.
#pragma once

#include <memory>

#include "files/fileiobuffer.h"

class CharSetCvt;

// Without a converter it is a FileIOBuffer. With one, reads give UTF-8 and writes take UTF-8; the
// line ends are translated on the UTF-8 side. Input the converter cannot convert is the warning
// MsgFiles::TranslationFailed with the converter's line (a read returns -1, a write drops what
// waits). A character cut at a block's end is held over for the next block, never split.
class FileIOUnicode : public FileIOBuffer {
 public:
  explicit FileIOUnicode(LineEndMode lineEnd);
  ~FileIOUnicode() override;

  // The converter from now on (not owned; null for none), set back to line 1, column 0 and its
  // start state.
  void SetTranslator(CharSetCvt* cvt) override;
  // The FileIOBuffer close; then nothing is held over and the converter is forgotten.
  void Close(Error* e) override;
  // Bytes held over belong to the old position.
  void Seek(int64_t offset, Error* e) override;
  void FlushBuffer(Error* e) override;
  int FillBuffer(Error* e) override;

 protected:
  // The warning of input the converter rejected, with its line and the path.
  void SetTranslationFailed(Error* e);

  CharSetCvt* cvt_ = nullptr;
  // The untranslated side: file bytes read (and a cut character held over), or converted bytes
  // on their way to the file.
  std::unique_ptr<char[]> raw_;
  int rawSize_ = 0;
  int held_ = 0;

 private:
  void EnsureRaw();
};

// UTF-16 text: content charset "utf16". Read with the byte order a leading mark gives
// (little-endian without one); written little-endian with the mark FF FE first.
class FileIOUTF16 : public FileIOUnicode {
 public:
  explicit FileIOUTF16(LineEndMode lineEnd);
  ~FileIOUTF16() override;

  // Set the path, and the content charset again.
  void SetPathChecked(const StrPtr& path, Error* e) override;
  void SetPath(const StrPtr& path) override;
  // The converter is this class's own: a caller's is ignored.
  void SetTranslator(CharSetCvt*) override {}
  // Makes the converter for the direction, opens, and installs it.
  void Open(int mode, Error* e) override;
  // The FileIOUnicode close, then the converter is deleted.
  void Close(Error* e) override;

 protected:
  // The content charset of the class.
  virtual int FixedCharset() const;
  // The converter for an open in mode; owned by the caller.
  virtual CharSetCvt* MakeConverter(int mode) const;

  std::unique_ptr<CharSetCvt> own_;
};

// UTF-8 text: content charset "utf8-bom" when the tunable filesys.utf8bom is not 0, else "utf8".
// Reads drop a leading mark and check that the rest is valid UTF-8; writes drop a leading mark of
// the caller's text and, for "utf8-bom", write one first.
class FileIOUTF8 : public FileIOUTF16 {
 public:
  explicit FileIOUTF8(LineEndMode lineEnd);
  ~FileIOUTF8() override;

 protected:
  int FixedCharset() const override;
  CharSetCvt* MakeConverter(int mode) const override;
};
