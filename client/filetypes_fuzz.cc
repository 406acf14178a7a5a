// Feeds arbitrary "type" codes to ParseFileType and traps when the word it gives is one the file
// factory cannot make a file for, when a complaint is not fatal, or when the name reported back
// for the word is missing without the refusal message.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "client/filetypes.h"
#include "files/filesys.h"
#include "support/error.h"
#include "support/messages/msgclient.h"
#include "support/strbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64) return 0;
  // The first byte picks the server's file-type level and the compress flag; the rest is the code.
  const int level = size ? static_cast<int>(data[0] % 10) - 2 : -1;
  const bool compress = size && (data[0] & 0x80);
  const StrPtr code(size ? reinterpret_cast<const char*>(data) + 1 : "",
                    static_cast<uint32_t>(size ? size - 1 : 0));
  Error e;
  const uint32_t word = ParseFileType(&code, &e);
  if (e.GetErrorCount() > 3) __builtin_trap();
  if (e.GetErrorCount() && !e.IsFatal()) __builtin_trap();
  if (code.Length() > 3 && !e.CheckId(MsgClient::BadFileTypeCode)) __builtin_trap();
  std::unique_ptr<FileSys> f(FileSys::MakeForType(word));
  if (!f) __builtin_trap();

  Error names;
  const char* name =
      FileTypeNameForAdd(f.get(), word, level, compress, nullptr, nullptr, nullptr, &names);
  if (!name && !names.CheckIds(MsgClient::FileTypeCantAdd)) __builtin_trap();
  if (name && !*name) __builtin_trap();
  return 0;
}
