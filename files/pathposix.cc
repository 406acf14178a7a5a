// The host's paths: prefix matching, joins, the canonical form and the parent step over bytes, with
// "/" the only separator.
#include "files/pathposix.h"

#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace {

bool StartsWithSlash(const StrPtr& text, uint32_t offset) {
  return offset < text.Length() && text[offset] == '/';
}

bool EndsWithSlash(const StrPtr& text) { return !text.Empty() && text[text.Length() - 1] == '/'; }

// Matches prefix against path from *offset byte for byte. It matches when the prefix is used up and
// the path ends there, or the prefix ended with "/", or a "/" follows in the path (which is then
// skipped). On a match *offset moves past the matched part.
bool PrefixMatch(const StrPtr& path, uint32_t* offset, const StrPtr& prefix) {
  uint32_t at = *offset;
  if (path.Length() - at < prefix.Length()) return false;
  if (std::memcmp(path.Text() + at, prefix.Text(), prefix.Length()) != 0) return false;
  at += prefix.Length();
  if (at < path.Length() && !EndsWithSlash(prefix) && path[at] != '/') return false;
  if (StartsWithSlash(path, at)) ++at;
  *offset = at;
  return true;
}

// See PathNT: a ".." is kept when the path so far has nothing it can step up out of.
bool CanStepOver(const PathPosix& path) {
  if (path.Empty()) return false;
  PathPosix copy;
  copy.Set(path);
  StrBuf last;
  if (!copy.StepToParent(&last)) return true;  // "/": the ".." is dropped there
  if (EndsWithSlash(last)) last.SetLength(last.Length() - 1);
  return last != "." && last != "..";
}

}  // namespace

const char* PathPosix::OsName() { return platform::kOsName; }

void PathPosix::JoinCanonical(const StrPtr& root, const StrPtr& canonical) {
  const StrBuf rootCopy(root);
  const StrBuf canonicalCopy(canonical);
  Clear();
  if (rootCopy != "null") {
    Set(rootCopy);
    if (!Empty() && !EndsWithSlash(*this)) AppendChar('/');
  }
  Append(canonicalCopy);
}

void PathPosix::JoinLocal(const StrPtr& root, const StrPtr& local) {
  StrBuf rootCopy(root);
  const StrBuf localCopy(local);
  if (rootCopy == "null") rootCopy.Clear();
  Clear();
  uint32_t rest = 0;
  if (!StartsWithSlash(localCopy, 0)) {
    Append(rootCopy);
    for (;;) {
      uint32_t after = rest;
      if (PrefixMatch(localCopy, &after, "..")) {
        if (!CanStepOver(*this)) break;
        StepToParent(nullptr);
        rest = after;
        continue;
      }
      after = rest;
      if (PrefixMatch(localCopy, &after, ".")) {
        rest = after;
        continue;
      }
      break;
    }
    if (!Empty() && !EndsWithSlash(*this) && rest < localCopy.Length()) AppendChar('/');
  }
  Append(localCopy.Text() + rest, localCopy.Length() - rest);
}

bool PathPosix::ToCanonical(const StrPtr& root, StrBuf* out) {
  uint32_t offset = 0;
  if (StrBuf(root) != "null" && !PrefixMatch(*this, &offset, root)) return false;
  const StrBuf part(Text() + offset, Length() - offset);
  if (!part.Empty() && part[0] != '/') out->AppendChar('/');
  out->Append(part);
  return true;
}

bool PathPosix::StepToParent(StrBuf* last) {
  const uint32_t rootEnd = StartsWithSlash(*this, 0) ? 1 : 0;
  // The last "/" after the root part, or the one before it when the path ends with one.
  uint32_t end = Length();
  if (end > rootEnd && text_[end - 1] == '/') --end;
  uint32_t cut = rootEnd;
  uint32_t tail = rootEnd;
  for (uint32_t i = end; i > rootEnd; --i) {
    if (text_[i - 1] == '/') {
      cut = i - 1;
      tail = i;
      break;
    }
  }
  if (tail == rootEnd && rootEnd >= Length()) return false;
  StrBuf cutOff;
  if (last) cutOff.Set(Text() + tail, Length() - tail);
  Truncate(cut);
  if (last) last->Set(cutOff);
  return true;
}

bool PathPosix::IsUnder(const StrPtr& root) {
  uint32_t offset = 0;
  return PrefixMatch(*this, &offset, root);
}
