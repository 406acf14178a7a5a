// Windows paths: prefix matching, joins, the canonical form and the parent step, over characters of
// the path's character set.
#include "files/pathnt.h"

#include <cstdint>
#include <memory>

#include "support/charcvt.h"

namespace {

bool IsSepByte(char c) { return c == '/' || c == '\\'; }

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Walks a text one character at a time with the stepper of a character set. The text must have a
// NUL at its length (every StrBuf here has): the steppers look one or two bytes ahead only while
// those are not NUL, so they never read past it. A step that would jump over the end (a lead byte
// cut by the end) stops at the end.
class CharWalk {
 public:
  CharWalk(const StrBuf& text, uint32_t from, int charset)
      : begin_(text.Text()),
        end_(text.Text() + text.Length()),
        cur_(begin_ + (from < text.Length() ? from : text.Length())),
        next_(cur_),
        step_(CharStep::Create(cur_, charset)) {
    Measure();
  }

  bool AtEnd() const { return cur_ >= end_; }
  const char* Cur() const { return cur_; }
  uint32_t Offset() const { return static_cast<uint32_t>(cur_ - begin_); }
  uint32_t CharLength() const { return static_cast<uint32_t>(next_ - cur_); }
  // A character is a separator when its first byte is one.
  bool IsSeparator() const { return !AtEnd() && IsSepByte(*cur_); }
  void Advance() {
    cur_ = next_;
    Measure();
  }

 private:
  void Measure() {
    if (cur_ >= end_) return;
    const char* n = step_->Next();
    next_ = n < end_ ? n : end_;
  }

  const char* begin_;
  const char* end_;
  const char* cur_;
  const char* next_;
  std::unique_ptr<CharStep> step_;
};

// Two characters match when both are separators, or when their bytes are equal with single-byte
// ASCII letters folded. The bytes of a multibyte character are never folded: a trail byte that
// looks like a letter belongs to a different character.
bool CharsMatch(const CharWalk& a, const CharWalk& b) {
  if (a.IsSeparator() && b.IsSeparator()) return true;
  const uint32_t n = a.CharLength();
  if (n != b.CharLength()) return false;
  if (n == 1) return FoldAscii(*a.Cur()) == FoldAscii(*b.Cur());
  for (uint32_t i = 0; i < n; ++i) {
    if (a.Cur()[i] != b.Cur()[i]) return false;
  }
  return true;
}

// Matches prefix against path from *offset, character by character. It matches when the prefix is
// used up and the path ends there, or the prefix ended with a separator, or a separator follows in
// the path (which is then skipped). On a match *offset moves past the matched part.
bool PrefixMatch(const StrBuf& path, uint32_t* offset, const StrBuf& prefix, int charset) {
  CharWalk p(path, *offset, charset);
  CharWalk q(prefix, 0, charset);
  bool lastWasSep = false;
  while (!p.AtEnd() && !q.AtEnd()) {
    if (!CharsMatch(p, q)) break;
    lastWasSep = q.IsSeparator();
    p.Advance();
    q.Advance();
  }
  if (!q.AtEnd()) return false;
  if (!p.AtEnd() && !lastWasSep && !p.IsSeparator()) return false;
  if (p.IsSeparator()) p.Advance();
  *offset = p.Offset();
  return true;
}

bool EndsWithSeparator(const StrBuf& text, int charset) {
  bool last = false;
  for (CharWalk w(text, 0, charset); !w.AtEnd(); w.Advance()) last = w.IsSeparator();
  return last;
}

bool StartsWithSeparator(const StrBuf& text, uint32_t offset) {
  return offset < text.Length() && IsSepByte(text[offset]);
}

bool HasDrive(const StrPtr& text) { return text.Length() >= 2 && text[1] == ':'; }

// The end of the root part: a drive ("C:"), or a UNC head (the same separator twice, the server,
// its separator and the share, up to the next separator), then one separator after it.
uint32_t RootPartEnd(const StrBuf& path, int charset) {
  uint32_t end = 0;
  if (HasDrive(path)) {
    end = 2;
  } else if (path.Length() >= 2 && IsSepByte(path[0]) && path[1] == path[0]) {
    CharWalk w(path, 2, charset);
    while (!w.AtEnd() && !w.IsSeparator()) w.Advance();
    if (!w.AtEnd()) {
      w.Advance();
      while (!w.AtEnd() && !w.IsSeparator()) w.Advance();
    }
    end = w.Offset();
  }
  if (StartsWithSeparator(path, end)) ++end;
  return end;
}

// Whether a leading ".." of a local path can be applied to the path built so far by stepping to its
// parent. An empty path has nothing to step over, and a last component of "." or ".." would be
// stepped down into instead of up out of: then the ".." is kept in the result.
bool CanStepOver(const PathNT& path, int charset) {
  if (path.Empty()) return false;
  PathNT copy;
  copy.SetPathCharset(charset);
  copy.Set(path);
  StrBuf last;
  if (!copy.StepToParent(&last)) return true;  // the root part: the ".." is dropped there
  if (EndsWithSeparator(last, charset)) last.SetLength(last.Length() - 1);
  return last != "." && last != "..";
}

}  // namespace

void PathNT::JoinCanonical(const StrPtr& root, const StrPtr& canonical) {
  const StrBuf rootCopy(root);
  const StrBuf canonicalCopy(canonical);
  Clear();
  if (rootCopy != "null") {
    Set(rootCopy);
    if (!Empty() && !EndsWithSeparator(*this, charset_)) AppendChar('\\');
  }
  const uint32_t start = Length();
  Append(canonicalCopy);
  // "/" is never a trail byte of the sets the system steps, so the bytes can be rewritten as they
  // are.
  for (uint32_t i = start; i < Length(); ++i) {
    if (text_[i] == '/') text_[i] = '\\';
  }
}

void PathNT::JoinLocal(const StrPtr& root, const StrPtr& local) {
  StrBuf rootCopy(root);
  const StrBuf localCopy(local);
  if (rootCopy == "null") rootCopy.Clear();
  Clear();
  uint32_t rest = 0;  // the part of the local path still to place

  if (HasDrive(localCopy)) {
    const bool driveRelative = !StartsWithSeparator(localCopy, 2);
    if (driveRelative) {
      if (!HasDrive(rootCopy) || FoldAscii(rootCopy[0]) != FoldAscii(localCopy[0])) {
        // Only the system knows the other drive's current directory; it resolves the path itself.
        Set(localCopy);
        return;
      }
      Append(rootCopy.Text(), 2);
      rootCopy.Set(rootCopy.Text() + 2, rootCopy.Length() - 2);
    } else {
      Append(localCopy.Text(), 2);
    }
    rest = 2;
  } else if (localCopy.Length() >= 2 && localCopy[0] == '\\' && localCopy[1] == '\\') {
    // A UNC name stands as it is.
  } else if (HasDrive(rootCopy)) {
    Append(rootCopy.Text(), 2);
    rootCopy.Set(rootCopy.Text() + 2, rootCopy.Length() - 2);
  }

  if (!StartsWithSeparator(localCopy, rest)) {
    Append(rootCopy);
    const StrBuf dotDot("..");
    const StrBuf dot(".");
    for (;;) {
      uint32_t after = rest;
      if (PrefixMatch(localCopy, &after, dotDot, charset_)) {
        if (!CanStepOver(*this, charset_)) break;
        StepToParent(nullptr);
        rest = after;
        continue;
      }
      after = rest;
      if (PrefixMatch(localCopy, &after, dot, charset_)) {
        rest = after;
        continue;
      }
      break;
    }
    if (!Empty() && !EndsWithSeparator(*this, charset_) && rest < localCopy.Length())
      AppendChar('\\');
  }
  Append(localCopy.Text() + rest, localCopy.Length() - rest);
}

bool PathNT::ToCanonical(const StrPtr& root, StrBuf* out) {
  PutTerminator();
  const StrBuf rootCopy(root);
  uint32_t offset = 0;
  if (rootCopy != "null" && !PrefixMatch(*this, &offset, rootCopy, charset_)) return false;
  StrBuf part(Text() + offset, Length() - offset);
  for (CharWalk w(part, 0, charset_); !w.AtEnd(); w.Advance()) {
    if (*w.Cur() == '\\') part.Text()[w.Offset()] = '/';
  }
  if (!part.Empty() && part[0] != '/') out->AppendChar('/');
  out->Append(part);
  return true;
}

bool PathNT::StepToParent(StrBuf* last) {
  PutTerminator();
  const uint32_t rootEnd = RootPartEnd(*this, charset_);
  // The last separator after the root part, or the one before it when the path ends with one.
  int64_t lastSep = -1;
  int64_t prevSep = -1;
  bool endsWithSep = false;
  for (CharWalk w(*this, rootEnd, charset_); !w.AtEnd(); w.Advance()) {
    endsWithSep = w.IsSeparator();
    if (endsWithSep) {
      prevSep = lastSep;
      lastSep = w.Offset();
    }
  }
  const int64_t sep = endsWithSep ? prevSep : lastSep;
  uint32_t cut = rootEnd;
  uint32_t tail = rootEnd;
  if (sep >= 0) {
    cut = static_cast<uint32_t>(sep);
    tail = cut + 1;
  } else if (rootEnd >= Length()) {
    return false;
  }
  StrBuf cutOff;
  if (last) cutOff.Set(Text() + tail, Length() - tail);
  Truncate(cut);
  if (last) last->Set(cutOff);
  return true;
}

bool PathNT::IsUnder(const StrPtr& root) {
  PutTerminator();
  const StrBuf rootCopy(root);
  uint32_t offset = 0;
  return PrefixMatch(*this, &offset, rootCopy, charset_);
}
