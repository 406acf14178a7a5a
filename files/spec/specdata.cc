// The default line operations of SpecData (words split from and joined into lines), its internal
// error defaults, the extra-tag records, and SpecDataTable over a dictionary.
#include "files/spec/specdata.h"

#include <cctype>
#include <cstring>

#include "files/spec/specdef.h"
#include "support/error.h"
#include "support/messagelog.h"
#include "support/messages/msgspec.h"
#include "support/strbuftree.h"
#include "support/strdict.h"

namespace {

// A byte below 128 that the C library counts as white space.
bool IsWordBlank(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u < 128 && std::isspace(u);
}

// A word that would not read back as one word unquoted: empty, holding a byte the splitter
// breaks words at (every white-space byte, line ends included), or a '#' that ends a value in
// form text.
bool NeedsQuotes(const char* word) {
  if (*word == '\0') return true;
  for (const char* p = word; *p; ++p) {
    if (*p == '#' || IsWordBlank(*p)) return true;
  }
  return false;
}

// The name a field's comments are kept under: its tag and "Comment". Made on the stack unless the
// tag is long, since a form written back asks for it once per field and entry.
class CommentName {
 public:
  explicit CommentName(const StrPtr& tag) {
    static constexpr char kSuffix[] = "Comment";
    const uint32_t length = tag.Length() + sizeof(kSuffix) - 1;
    if (length < sizeof(area_)) {
      std::memcpy(area_, tag.Text(), tag.Length());
      std::memcpy(area_ + tag.Length(), kSuffix, sizeof(kSuffix));
      name_ = StrPtr(area_, length);
    } else {
      long_.Set(tag);
      long_.Append(kSuffix);
      name_ = long_;
    }
  }
  CommentName(const CommentName&) = delete;
  CommentName& operator=(const CommentName&) = delete;

  const StrPtr& Name() const { return name_; }

 private:
  char area_[96];
  StrBuf long_;
  StrPtr name_;
};

}  // namespace

// --- SpecData

SpecData::~SpecData() = default;

int SpecData::SplitWords(const StrPtr& line) {
  // A caller may hand back the line this store returned; it already lies in line_.
  if (line.Text() == line_.Text()) {
    line_.Truncate(line.Length());
  } else {
    line_.Set(line);
  }
  char* p = line_.Text();
  char* const end = p + strnlen(p, line_.Length());
  int count = 0;
  while (count < kMaxWords) {
    while (p < end && IsWordBlank(*p)) ++p;
    if (p >= end) break;
    if (*p == '"') {
      words_[count++] = ++p;
      while (p < end && *p != '"') ++p;
    } else {
      words_[count++] = p;
      while (p < end && !IsWordBlank(*p)) ++p;
    }
    if (p < end) *p++ = '\0';
  }
  words_[count] = nullptr;
  return count;
}

bool SpecData::CountAllowed(const SpecField* field, int count, Error* e) {
  const int most = field->maxwords ? field->maxwords : field->words;
  if (count < field->words || count > most) {
    e->Set(MsgSpec::WrongWordCount).AddArg(field->tag);
    return false;
  }
  return true;
}

const StrPtr* SpecData::GetLine(const SpecField* field, int index, const char** comment) {
  *comment = nullptr;
  for (const char*& w : words_) w = nullptr;
  if (!Get(field, index, words_, comment)) return nullptr;
  // The words may point into line_, so the line is built aside and moved in.
  StrBuf line;
  if (field->IsWordType()) {
    const int maxwords = field->maxwords;
    int n = field->words;
    if (maxwords > 0 && maxwords <= kMaxWords && words_[maxwords - 1]) n = maxwords;
    bool complete = true;
    for (int i = 0; i < n; ++i) {
      if (i >= kMaxWords || !words_[i]) {
        complete = false;
        break;
      }
    }
    for (int i = 0; complete && i < n; ++i) {
      if (i) line.AppendChar(' ');
      if (NeedsQuotes(words_[i])) {
        line.AppendChar('"').Append(words_[i]).AppendChar('"');
      } else {
        line.Append(words_[i]);
      }
    }
  } else if (words_[0]) {
    line.Append(words_[0]);
  }
  line_ = std::move(line);
  return &line_;
}

void SpecData::SetLine(const SpecField* field, int index, const StrPtr& line, Error* e) {
  if (field->IsWordType()) {
    const int count = SplitWords(line);
    if (!CountAllowed(field, count, e)) return;
  } else {
    if (line.Text() != line_.Text()) line_.Set(line);
    words_[0] = line_.Text();
    words_[1] = nullptr;
  }
  Set(field, index, words_, e);
}

void SpecData::SetComment(const SpecField* field, int index, const StrPtr& comment, int /*ownLine*/,
                          Error* /*e*/) {
  const StrBuf text(comment);
  const char* words[2] = {text.Text(), nullptr};
  Comment(field, index, words);
}

int SpecData::Get(const SpecField* /*field*/, int /*index*/, const char** /*words*/,
                  const char** /*comment*/) {
  Error& assertion = AssertionError();
  assertion.Set(MsgSpec::GetNotOverridden);
  MessageLog::Abort(&assertion);
  return 0;
}

void SpecData::Set(const SpecField* /*field*/, int /*index*/, const char** /*words*/, Error* e) {
  e->Set(MsgSpec::SetNotOverridden);
}

void SpecData::Comment(const SpecField* /*field*/, int /*index*/, const char** /*words*/) {}

void SpecData::CheckLine(const SpecField* field, int /*index*/, const StrPtr& line, Error* e) {
  if (field->IsWordType()) CountAllowed(field, SplitWords(line), e);
}

// --- Extra tags

namespace {

void NameExtraTag(StrDict* dict, const StrPtr& name, int index, const StrPtr& type) {
  if (index < 0) return;
  dict->SetIndexed("extraTag", index, name);
  dict->SetIndexed("extraTagType", index, type);
}

}  // namespace

void SpecData::SetExtraTag(StrDict* dict, const StrPtr& name, int index, const StrPtr& type,
                           int64_t value) {
  NameExtraTag(dict, name, index, type);
  dict->SetInt64(name, value);
}

void SpecData::SetExtraTag(StrDict* dict, const StrPtr& name, int index, const StrPtr& type,
                           int value) {
  NameExtraTag(dict, name, index, type);
  dict->SetInt(name, value);
}

void SpecData::SetExtraTag(StrDict* dict, const StrPtr& name, int index, const StrPtr& type,
                           unsigned value) {
  NameExtraTag(dict, name, index, type);
  dict->SetInt(name, value);
}

void SpecData::SetExtraTag(StrDict* dict, const StrPtr& name, int index, const StrPtr& type,
                           unsigned char value) {
  NameExtraTag(dict, name, index, type);
  dict->SetByte(name, value);
}

void SpecData::SetExtraTag(StrDict* dict, const StrPtr& name, int index, const StrPtr& type,
                           const StrPtr& value) {
  NameExtraTag(dict, name, index, type);
  dict->StoreValue(name, value);
}

// --- SpecDataTable

SpecDataTable::SpecDataTable(StrDict* dict)
    : dict_(dict ? dict : new StrBufTree), ownsDict_(dict == nullptr) {}

SpecDataTable::~SpecDataTable() {
  if (ownsDict_) delete dict_;
}

const StrPtr* SpecDataTable::GetLine(const SpecField* field, int index, const char** comment) {
  *comment = nullptr;
  const bool list = field->IsListType();
  const StrPtr* value =
      list ? dict_->FindIndexed(field->tag, index) : dict_->LookupValue(field->tag);
  if (!value) return nullptr;
  const CommentName name(field->tag);
  const StrPtr* stored =
      list ? dict_->FindIndexed(name.Name(), index) : dict_->LookupValue(name.Name());
  if (stored && !stored->Empty()) {
    uint32_t skip = 0;
    while (skip < stored->Length() && (*stored)[skip] == '#') ++skip;
    *comment = stored->Text() + skip;
  }
  return value;
}

void SpecDataTable::SetLine(const SpecField* field, int index, const StrPtr& line, Error* /*e*/) {
  if (field->IsListType()) {
    dict_->SetIndexed(field->tag, index, line);
  } else {
    dict_->StoreValue(field->tag, line);
  }
}

void SpecDataTable::SetComment(const SpecField* field, int index, const StrPtr& comment,
                               int ownLine, Error* /*e*/) {
  const CommentName name(field->tag);
  if (field->IsListType()) {
    dict_->SetIndexed(name.Name(), ownLine ? index : index - 1, comment);
    dict_->SetIndexed(field->tag, index, empty_);
  } else {
    dict_->StoreValue(name.Name(), comment);
  }
}

void SpecDataTable::CheckLine(const SpecField* /*field*/, int /*index*/, const StrPtr& /*line*/,
                              Error* /*e*/) {}
