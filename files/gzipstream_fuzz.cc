// The gzip reader over arbitrary bytes fed in pieces of varying size: no read outside the windows,
// and a member both accept decodes to what zlib's own gzip decoder makes of the same bytes.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "files/gzipstream.h"
#include "platform/testing/fuzz_check.h"
#include "support/error.h"

namespace {

using platform::testing::Check;

// zlib's gzip decoding of the first member, or false when zlib refuses it.
bool ZlibGunzip(const uint8_t* data, size_t size, std::string* out) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  char buf[4096];
  int r;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    r = inflate(&zs, Z_NO_FLUSH);
    out->append(buf, sizeof buf - zs.avail_out);
    if (out->size() > (1 << 24)) break;
  } while (r == Z_OK);
  inflateEnd(&zs);
  return r == Z_STREAM_END;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 61;
  data++;
  size--;
  GzipStream s;
  Error e;
  std::string out;
  char buf[97];
  size_t at = 0;
  bool finished = false;
  for (int steps = 0; steps < 1000000 && !e.Test(); ++steps) {
    if (s.inNext == s.inEnd) {
      if (at == size) break;
      const size_t n = size - at < piece ? size - at : piece;
      s.inNext = reinterpret_cast<const char*>(data + at);
      s.inEnd = s.inNext + n;
      at += n;
    }
    s.outNext = buf;
    s.outEnd = buf + sizeof buf;
    const int r = s.Decompress(&e);
    Check(s.outNext >= buf && s.outNext <= buf + sizeof buf);
    out.append(buf, s.outNext - buf);
    if (out.size() > (1 << 24)) return 0;
    if (r == 0) {
      finished = !e.Test();
      break;
    }
  }
  if (finished) {
    Check(s.Finished());
    // zlib also refuses reserved header flags and checks a header CRC, which the reader skips;
    // where zlib accepts the member, both must decode it alike.
    std::string reference;
    if (ZlibGunzip(data, size, &reference)) Check(reference == out);
  }
  return 0;
}
