// SpecDefinition::Parse, which reads form text into a store, and SpecDefinition::Format, which
// writes a store back as form text.
#include <cstring>
#include <vector>

#include "files/spec/specdata.h"
#include "files/spec/specdef.h"
#include "files/spec/specformlexer.h"
#include "support/error.h"
#include "support/messages/msgspec.h"
#include "support/strdict.h"
#include "support/strops.h"

namespace {

// A value or comment read from the form, held back until the whole form has been accepted. Its
// text lies in the reading's one buffer of texts (each followed by a NUL, as a StrBuf's is), so a
// form costs a few allocations however many entries it has.
struct StagedEntry {
  const SpecField* field;
  int index;
  bool comment;
  int ownLine;
  // The line the reader stood on, for the report of a store's refusal.
  int line;
  uint32_t offset;
  uint32_t length;
};

void Stage(std::vector<StagedEntry>* staged, StrBuf* texts, StagedEntry entry, const StrPtr& text) {
  entry.offset = texts->Length();
  entry.length = text.Length();
  texts->Append(text);
  texts->AppendChar('\0');
  staged->push_back(entry);
}

// A store that does not know a field reports it as an unknown field; to the reader of the form
// that means the store lacks a field the definition has.
void RenameUnknownField(Error* e) {
  if (!e->CheckId(MsgSpec::UnknownField)) return;
  StrBuf name;
  if (StrDict* vars = e->VarDict()) {
    if (const StrPtr* v = vars->Find("field")) name.Set(*v);
  }
  e->Clear();
  e->Set(MsgSpec::MissingBuiltinField).AddArg(name);
  e->Snap();
}

bool Contains(const StrPtr& text, const char* what) {
  const size_t n = std::strlen(what);
  return memmem(text.Text(), text.Length(), what, n) != nullptr;
}

// One list entry: skipped when it has neither a value nor a comment.
void AppendListEntry(const SpecField& field, const StrPtr& value, const char* comment,
                     StrBuf* out) {
  if (value.Empty() && !comment) return;
  out->AppendChar('\t').Append(value);
  if (comment) {
    if (value.Empty()) {
      out->Append("##");
    } else if (field.fmt == kSpecFmtComment) {
      out->Append("\t##");
    } else {
      out->Append("\t# ");
    }
    out->Append(comment);
  }
  out->AppendChar('\n');
}

}  // namespace

void SpecDefinition::Parse(const StrPtr& text, SpecData* data, Error* e, int validate) const {
  std::vector<int> counters(fields_.size(), 0);
  std::vector<StagedEntry> staged;
  StrBuf texts;
  // Room made once: the texts a form gives are about as long as the form, and a form has a few
  // dozen entries.
  staged.reserve(32);
  texts.AddSpace(text.Length() + 64);
  texts.Clear();
  SpecFormLexer lexer(text);
  StrBuf token;
  while (true) {
    int result = lexer.Next(0, &token, e);
    if (result == SpecFormLexer::kLineComment || result == SpecFormLexer::kOwnComment) continue;
    if (result != SpecFormLexer::kTag) break;
    const SpecField* field = FindField(token);
    if (!field) {
      e->Set(MsgSpec::UnknownField).AddArg(token);
      break;
    }
    int& counter = counters[static_cast<size_t>(field - fields_.data())];
    const int valueMode = field->IsBlockType() ? 1 : 0;
    bool received = false;
    while (!e->Test()) {
      result = lexer.Next(valueMode, &token, e);
      if (result == SpecFormLexer::kLineComment || result == SpecFormLexer::kOwnComment) {
        received = true;
        const int ownLine = result == SpecFormLexer::kOwnComment ? 1 : 0;
        Stage(&staged, &texts, {field, counter++, true, ownLine, lexer.Line(), 0, 0}, token);
        continue;
      }
      if (result != SpecFormLexer::kValue) break;
      received = true;
      if (counter != 0 && !field->IsListType()) {
        e->Set(MsgSpec::TooManyEntries).AddArg(field->tag);
        break;
      }
      if (validate && !field->CheckSelectValue(&token)) {
        e->Set(MsgSpec::ValueNotAllowed).AddArg(field->tag).AddArg(field->val);
        break;
      }
      const int index = counter++;
      data->CheckLine(field, index, token, e);
      if (e->Test()) {
        RenameUnknownField(e);
        break;
      }
      Stage(&staged, &texts, {field, index, false, 0, lexer.Line(), 0, 0}, token);
      if (valueMode) break;
    }
    if (!received && field->IsListType() && field->opt == kSpecOptEmpty) ++counter;
    if (e->Test() || result == SpecFormLexer::kEnd) break;
  }
  if (e->Test()) {
    lexer.ReportLine(e);
    return;
  }
  if (validate) {
    for (const SpecField& field : fields_) {
      const bool needed =
          field.opt == kSpecOptRequired || field.opt == kSpecOptKey || field.opt == kSpecOptEmpty;
      if (needed && counters[static_cast<size_t>(field.position)] == 0) {
        e->Set(MsgSpec::MissingRequiredField).AddArg(field.tag);
        return;
      }
    }
  }
  for (const StagedEntry& entry : staged) {
    const StrPtr entryText(texts.Text() + entry.offset, entry.length);
    if (entry.comment) {
      data->SetComment(entry.field, entry.index, entryText, entry.ownLine, e);
    } else {
      data->SetLine(entry.field, entry.index, entryText, e);
      RenameUnknownField(e);
    }
    if (e->Test()) {
      e->Set(MsgSpec::ErrorAtLine).AddIntArg(entry.line);
      return;
    }
  }
}

void SpecDefinition::Format(SpecData* data, StrBuf* out) const {
  out->Set(comment_);
  for (const SpecField& field : fields_) {
    const char* comment = nullptr;
    const StrPtr* value = data->GetLine(&field, 0, &comment);
    if (!value && field.opt != kSpecOptDefault && field.opt != kSpecOptEmpty) continue;
    if (!out->Empty()) out->AppendChar('\n');
    out->Append(field.tag);
    if (field.IsListType()) {
      out->Append(":\n");
      if (!value) continue;
      // A caller may hand the whole list as one value with a line per entry; each line then
      // needs the indent that makes it an entry. Copied too because the next GetLine reuses the
      // store's line.
      StrBuf first;
      if (Contains(*value, "\n") && !Contains(*value, "\n\t")) {
        SetSubstituted(&first, *value, "\n", "\n\t");
      } else {
        first.Set(*value);
      }
      AppendListEntry(field, first, comment, out);
      for (int i = 1; (value = data->GetLine(&field, i, &comment)) != nullptr; ++i) {
        AppendListEntry(field, *value, comment, out);
      }
    } else if (field.IsBlockType()) {
      out->Append(":\n");
      if (value) AppendIndented(out, *value);
    } else {
      out->AppendChar(':');
      if (value) out->AppendChar('\t').Append(*value);
      if (comment) out->Append("\t# ").Append(comment);
      out->AppendChar('\n');
    }
  }
}
