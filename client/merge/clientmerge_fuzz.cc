// Fuzzes the three-way merge with pieces of any selector, data and length: input byte 0 picks
// show-all and the class, then records [selector byte][length byte][data]. After the close every
// side on disk must hold exactly the pieces its bit names, the merged digest must be absent exactly
// when a marker or conflict was counted, and deleting the merge must leave no file behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "client/api/clientmerge.h"
#include "client/merge/clientmerge3.h"
#include "files/filesys.h"
#include "platform/testing/fuzz_tempdir.h"
#include "support/error.h"

namespace {

// Says nothing: the automatic choice reports through Message.
class QuietUser : public ClientUser {
 public:
  void Message(Error*) override {}
};

std::string Read(FileSys* f) {
  std::ifstream in(f->Path()->Text(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string& dir = platform::testing::FuzzTempDir("fuzz-clientmerge");
  const std::string path = dir + "/file";
  { std::ofstream(path, std::ios::binary) << "yours\n"; }
  QuietUser user;
  const int mode = data[0] & 1 ? ClientMerge::kThreeWayNoBase : ClientMerge::kThreeWay;
  std::unique_ptr<ClientMerge> m(
      ClientMerge::Create(&user, TYPE_BINARY, TYPE_BINARY, TYPE_BINARY, TYPE_BINARY, mode));
  if (data[0] & 2) m->SetShowAll();
  const StrBuf p(path.c_str());
  Error e;
  m->Open(&p, &e, nullptr, 0);
  if (e.Test()) std::abort();
  std::string base, theirs;
  size_t at = 1;
  while (at + 2 <= size) {
    const int bits = data[at] & 31;
    const size_t n = std::min<size_t>(data[at + 1], size - at - 2);
    const StrBuf piece(reinterpret_cast<const char*>(data + at + 2), static_cast<uint32_t>(n));
    at += 2 + n;
    const StrBuf b(std::to_string(bits).c_str());
    m->Write(&piece, &b, &e);
    if (e.Test()) std::abort();
    if (bits & 1) base += piece.ToString();
    if (bits & 2) theirs += piece.ToString();
  }
  m->Close(&e);
  if (e.Test()) std::abort();
  for (int auto_mode = 0; auto_mode < 3; ++auto_mode) m->AutoChoice(auto_mode);
  auto* m3 = static_cast<ClientMerge3*>(m.get());
  const bool marked = m3->MarkersWritten() > 0 || m->ConflictChunks() > 0;
  if ((m->MergedDigest() == nullptr) != marked) std::abort();
  if (Read(m->TheirFile()) != theirs || Read(m->BaseFile()) != base) std::abort();
  if (m->ResultHasNoMarkers() != (m3->MarkersWritten() > 0 ? 0 : 1)) std::abort();
  m.reset();
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    (void)entry;
    ++files;
  }
  if (files != 1) std::abort();
  return 0;
}
