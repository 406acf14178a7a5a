// The Unicode text files: converting whole blocks between the file's character set and UTF-8,
// holding a cut character over to the next block.
#include "files/fileiounicode.h"

#include <cstring>

#include "support/charcvt.h"
#include "support/charcvt_unicode.h"
#include "support/charset.h"
#include "support/error.h"
#include "support/messages/msgfiles.h"
#include "support/strbuf.h"
#include "support/tunables.h"

FileIOUnicode::FileIOUnicode(LineEndMode lineEnd) : FileIOBuffer(lineEnd) {}

FileIOUnicode::~FileIOUnicode() {
  StopInterruptCleanup();
  if (handle_) {
    Error e;
    Close(&e);
  }
}

void FileIOUnicode::SetTranslator(CharSetCvt* cvt) {
  cvt_ = cvt;
  if (!cvt_) return;
  cvt_->ResetPosition();
  cvt_->ClearError();
  cvt_->BeginText();
}

void FileIOUnicode::EnsureRaw() {
  if (raw_ && rawSize_ == size_) return;
  rawSize_ = size_;
  raw_.reset(new char[static_cast<size_t>(rawSize_)]);
  held_ = 0;
}

void FileIOUnicode::SetTranslationFailed(Error* e) {
  StrBuf line;
  line << cvt_->Line();
  e->Set(MsgFiles::TranslationFailed).AddArg(line).AddArg(path_);
}

int FileIOUnicode::FillBuffer(Error* e) {
  if (!cvt_) return FileIOBuffer::FillBuffer(e);
  EnsureRaw();
  cursor_ = avail_ = 0;
  // A block may convert to nothing (a mark alone, or one cut character): read on until something
  // comes out or the file ends.
  for (;;) {
    const int n = FileIOCompress::Read(raw_.get() + held_, rawSize_ - held_, e);
    if (n < 0 || e->Test()) return -1;
    const int have = held_ + n;
    if (have == 0) return 0;
    const char* s = raw_.get();
    char* d = buffer_.get();
    cvt_->ConvertStep(&s, raw_.get() + have, &d, buffer_.get() + size_);
    const int state = cvt_->ErrorState();
    cvt_->ClearError();
    const int produced = static_cast<int>(d - buffer_.get());
    held_ = static_cast<int>(raw_.get() + have - s);
    if (held_ > 0) std::memmove(raw_.get(), s, static_cast<size_t>(held_));
    if (state == CharSetCvt::NOMAPPING) {
      held_ = 0;
      SetTranslationFailed(e);
      return -1;
    }
    if (produced > 0) {
      avail_ = produced;
      return produced;
    }
    if (n == 0) {
      // The file ends inside a character: its bytes cannot be given as text.
      held_ = 0;
      SetTranslationFailed(e);
      return -1;
    }
    if (held_ == rawSize_) {
      e->Set(MsgFiles::PartialCharacter);
      held_ = 0;
      return 0;
    }
  }
}

void FileIOUnicode::FlushBuffer(Error* e) {
  if (!cvt_) {
    FileIOBuffer::FlushBuffer(e);
    return;
  }
  EnsureRaw();
  const char* s = buffer_.get();
  const char* const end = buffer_.get() + waiting_;
  bool produced = false;
  while (s < end) {
    char* d = raw_.get();
    cvt_->ConvertStep(&s, end, &d, raw_.get() + rawSize_);
    const int state = cvt_->ErrorState();
    cvt_->ClearError();
    if (state == CharSetCvt::NOMAPPING) {
      waiting_ = 0;
      SetTranslationFailed(e);
      return;
    }
    const int n = static_cast<int>(d - raw_.get());
    if (n == 0) break;
    produced = true;
    StoreBytes(raw_.get(), n, e);
    if (e->Test()) {
      waiting_ = 0;
      return;
    }
  }
  const int left = static_cast<int>(end - s);
  if (!produced && left > 0) {
    // Nothing converts: the bytes end inside a character.
    e->Set(MsgFiles::PartialCharacter);
    waiting_ = 0;
    return;
  }
  // A character cut at the end of the buffer waits for the rest of its bytes.
  if (left > 0) std::memmove(buffer_.get(), s, static_cast<size_t>(left));
  waiting_ = left;
}

void FileIOUnicode::Close(Error* e) {
  FileIOBuffer::Close(e);
  held_ = 0;
  cvt_ = nullptr;
}

void FileIOUnicode::Seek(int64_t offset, Error* e) {
  FileIOBuffer::Seek(offset, e);
  held_ = 0;
}

// --- Fixed forms

FileIOUTF16::FileIOUTF16(LineEndMode lineEnd) : FileIOUnicode(lineEnd) {
  contentCharset_ = CharSetApi::UTF_16_BOM;
}

FileIOUTF16::~FileIOUTF16() {
  StopInterruptCleanup();
  if (handle_) {
    Error e;
    Close(&e);
  }
}

int FileIOUTF16::FixedCharset() const { return CharSetApi::UTF_16_BOM; }

void FileIOUTF16::SetPathChecked(const StrPtr& path, Error* e) {
  FileIOUnicode::SetPathChecked(path, e);
  contentCharset_ = FixedCharset();
}

void FileIOUTF16::SetPath(const StrPtr& path) {
  FileIOUnicode::SetPath(path);
  contentCharset_ = FixedCharset();
}

CharSetCvt* FileIOUTF16::MakeConverter(int mode) const {
  // Byte order "unset" reads as little-endian unless a mark says otherwise.
  if (mode == FOM_READ) return new CharSetCvtUTF168(-1, 0);
  return new CharSetCvtUTF816(-1, 1);
}

void FileIOUTF16::Open(int mode, Error* e) {
  if (handle_) {
    Error ignored;
    Close(&ignored);
  }
  own_.reset(MakeConverter(mode));
  FileIOBuffer::Open(mode, e);
  if (e->Test()) {
    own_.reset();
    return;
  }
  FileIOUnicode::SetTranslator(own_.get());
}

void FileIOUTF16::Close(Error* e) {
  FileIOUnicode::Close(e);
  own_.reset();
}

FileIOUTF8::FileIOUTF8(LineEndMode lineEnd) : FileIOUTF16(lineEnd) {
  contentCharset_ = FixedCharset();
}

FileIOUTF8::~FileIOUTF8() {
  StopInterruptCleanup();
  if (handle_) {
    Error e;
    Close(&e);
  }
}

int FileIOUTF8::FixedCharset() const {
  return TunableTable::Value(kTuneFilesysUtf8bom) != 0 ? CharSetApi::UTF_8_BOM : CharSetApi::UTF_8;
}

CharSetCvt* FileIOUTF8::MakeConverter(int mode) const {
  if (mode == FOM_READ) return new CharSetCvtUTF8UTF8(-1, 2);
  return new CharSetCvtUTF8UTF8(1, contentCharset_ == CharSetApi::UTF_8_BOM ? 1 : 0);
}
