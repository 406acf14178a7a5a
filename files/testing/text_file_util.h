// Helpers of the text-file tests: whole-text reads and writes through a file object in chunks of
// a chosen size, and the lines ReadLine gives. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "files/filesys.h"
#include "support/error.h"
#include "support/strbuf.h"

namespace files::testing {

// A file object of the factory's variant for type at path, writable.
inline std::unique_ptr<FileSys> MakeText(uint32_t type, const std::string& path, int bufferSize) {
  std::unique_ptr<FileSys> f(FileSys::MakeForType(type));
  EXPECT_NE(f, nullptr) << std::hex << type;
  if (!f) return f;
  f->SetPath(StrPtr(path.c_str()));
  f->perms_ = PERM_RW;
  if (bufferSize > 0) f->SetBufferSize(bufferSize);
  return f;
}

// Writes text in Write calls of chunk bytes, then closes. The Error of the whole run.
inline void WriteInChunks(FileSys* f, const std::string& text, int chunk, Error* e) {
  f->Open(FOM_WRITE, e);
  if (e->Test()) return;
  for (size_t at = 0; at < text.size() && !e->Test(); at += static_cast<size_t>(chunk)) {
    const size_t n = std::min(text.size() - at, static_cast<size_t>(chunk));
    f->Write(text.data() + at, static_cast<int>(n), e);
  }
  Error closeError;
  f->Close(e->Test() ? &closeError : e);
}

// Reads the whole file in Read calls of chunk bytes. A failed read stops the run and leaves its
// error in e.
inline std::string ReadInChunks(FileSys* f, int chunk, Error* e) {
  std::string out;
  f->Open(FOM_READ, e);
  if (e->Test()) return out;
  std::vector<char> buf(static_cast<size_t>(chunk));
  for (;;) {
    const int n = f->Read(buf.data(), chunk, e);
    if (n <= 0 || e->Test()) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  Error closeError;
  f->Close(&closeError);
  return out;
}

// Every ReadLine result until 0 (or a failure), as (result, line) pairs.
inline std::vector<std::pair<int, std::string>> ReadLines(FileSys* f, Error* e) {
  std::vector<std::pair<int, std::string>> out;
  f->Open(FOM_READ, e);
  if (e->Test()) return out;
  StrBuf line;
  for (int guard = 0; guard < 10000; ++guard) {
    const int r = f->ReadLine(&line, e);
    out.emplace_back(r, std::string(line.Text(), line.Length()));
    if (r == 0 || e->Test()) break;
  }
  Error closeError;
  f->Close(&closeError);
  return out;
}

// Escapes CR and LF for readable failure messages.
inline std::string Shown(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace files::testing
