// The console user's external tools: the editor, the diff program (or the built-in diff) with its
// pager, the merge program and the browser. Programs come from the user's settings; everything the
// client adds to their command lines (server names, paths, flags) is quoted and escaped so it stays
// one argument, and no command line is ever read by a shell.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/api/actionresolve.h"
#include "client/api/clientmerge.h"
#include "client/api/clientuser.h"
#include "files/diff/diffflags.h"
#include "files/diff/filediff.h"
#include "files/filesys.h"
#include "platform/platform.h"
#include "support/charcvt.h"
#include "support/charset.h"
#include "support/commandline.h"
#include "support/commandrunner.h"
#include "support/envsettings.h"
#include "support/error.h"
#include "support/interrupts.h"
#include "support/markup.h"
#include "support/messages/msgclientuser.h"
#include "support/strbufdict.h"
#include "support/strdict.h"

namespace {

// Blocks in which a converted diff is read back for the terminal.
constexpr int kConvertBlock = 2048;

bool IsUnicodeKind(uint32_t type) {
  const uint32_t kind = type & kTypeKindMask;
  return kind == TYPE_UNICODE || kind == TYPE_UTF16 || kind == TYPE_UTF8;
}

bool IsTextLike(uint32_t type) {
  return (type & kTypeKindMask) == TYPE_TEXT || IsUnicodeKind(type);
}

// The settings of the user, or of the process when the user was given none.
class ToolSettings {
 public:
  explicit ToolSettings(ClientUser* user) : settings_(user->Enviro()) {
    if (!settings_) {
      own_ = std::make_unique<EnvSettings>();
      settings_ = own_.get();
    }
  }
  // The first of the names that is set and not empty; empty when none is.
  std::string First(std::initializer_list<std::string> names) {
    for (const std::string& name : names) {
      if (const char* v = settings_->Get(name.c_str())) return v;
    }
    return std::string();
  }

 private:
  EnvSettings* settings_;
  std::unique_ptr<EnvSettings> own_;
};

// The text from the path's last '.' to its end; none without a '.', or when the only '.' is the
// first character.
std::string Extension(const StrPtr& path) {
  const std::string p = path.ToString();
  const size_t dot = p.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::string();
  return p.substr(dot);
}

// A value is a template when it holds a '%' and every '%' opens a "%name%" pair whose name holds
// no blank.
bool IsTemplate(const std::string& value) {
  size_t at = value.find('%');
  if (at == std::string::npos) return false;
  while (at != std::string::npos) {
    const size_t close = value.find('%', at + 1);
    if (close == std::string::npos) return false;
    if (value.find(' ', at + 1) < close) return false;
    at = value.find('%', close + 1);
  }
  return true;
}

// The program words of a plain setting, then each argument escaped as one word.
StrBuf PlainLine(const std::string& program, const std::vector<std::string>& args) {
  StrBuf line;
  AppendSplitCommand(&line, StrPtr(program.c_str()));
  for (const std::string& arg : args) {
    line.Append(" ");
    AppendEscapedArg(&line, StrPtr(arg.data(), static_cast<uint32_t>(arg.size())));
  }
  return line;
}

using ToolVars = std::vector<std::pair<std::string, std::string>>;

// A template expanded with the variables; each value arrives escaped as one word, "quote" is the
// bare '"'. Variables with an empty value are left out, so their bracketed sections drop away.
StrBuf TemplateLine(const std::string& format, const ToolVars& vars) {
  StrBufDict dict;
  for (const auto& [name, value] : vars) {
    if (value.empty()) continue;
    StrBuf escaped;
    AppendEscapedArg(&escaped, StrPtr(value.data(), static_cast<uint32_t>(value.size())));
    dict.StoreView(StrPtr(name.c_str()), escaped);
  }
  dict.StoreView(StrPtr("quote"), StrPtr("\""));
  StrBuf line;
  AppendMarkupExpanded(&line, StrPtr(format.c_str()), &dict);
  return line;
}

void WaitChild(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Runs the lines as children that share the console, each one's output feeding the next one's
// input, and waits for all of them. The client ignores Ctrl-C meanwhile (so the terminal's
// interrupt reaches only the tools), while the tools start with it at its default.
void RunTools(std::initializer_list<const StrBuf*> lines, Error* e) {
  std::fflush(stdout);
  IgnoreInterrupts();
  std::vector<pid_t> started;
  int input = -1;
  size_t left = lines.size();
  for (const StrBuf* line : lines) {
    int pipeFds[2] = {-1, -1};
    if (--left > 0 && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
      e->SetOsError("pipe", "", errno);
      break;
    }
    const pid_t pid =
        SpawnProcess(*line, kSpawnPlain | kSpawnInterruptDefault, input, pipeFds[1], -1, e);
    if (input >= 0) ::close(input);
    if (pipeFds[1] >= 0) ::close(pipeFds[1]);
    input = pipeFds[0];
    if (pid < 0) break;
    started.push_back(pid);
  }
  // A writer whose reader never started sees the pipe closed and ends.
  if (input >= 0) ::close(input);
  for (pid_t pid : started) WaitChild(pid);
  InterruptDispatcher::Install();
}

// A new temporary file in the temporary directory, deleted on close; null when none can be made.
std::unique_ptr<FileSys> TempFile(ClientUser* user, uint32_t type) {
  std::unique_ptr<FileSys> f(user->File(type));
  if (!f) return f;
  f->SetGlobalTempName();
  f->SetDeleteOnClose();
  return f;
}

// Reads the whole file in blocks through the converter into sink. A character cut at a block's end
// waits for the next block; one the converter cannot map becomes '?'.
void ConvertBlocks(FileSys* from, CharSetCvt* cvt,
                   const std::function<void(const char*, int)>& sink, Error* e) {
  from->Open(FOM_READ, e);
  if (e->Test()) return;
  char in[kConvertBlock + 16];
  char out[kConvertBlock * 4 + 16];
  int held = 0;
  for (;;) {
    const int n = from->Read(in + held, kConvertBlock, e);
    if (n < 0 || e->Test()) break;
    const int have = held + n;
    const char* src = in;
    const char* end = in + have;
    while (src < end) {
      char* dst = out;
      cvt->ConvertStep(&src, end, &dst, out + sizeof out);
      if (dst > out) sink(out, static_cast<int>(dst - out));
      if (cvt->ErrorState() == CharSetCvt::NOMAPPING) {
        cvt->ClearError();
        sink("?", 1);
        ++src;
      } else if (dst == out) {
        break;  // a partial character: wait for more
      }
    }
    cvt->ClearError();
    held = static_cast<int>(end - src);
    if (n == 0) {
      if (held) sink("?", 1);
      break;
    }
    std::memmove(in, src, static_cast<size_t>(held));
  }
  Error closing;  // a file only read from: its close loses nothing
  from->Close(&closing);
}

}  // namespace

// --- The browser

void ClientUser::OpenUrl(const StrPtr& url) {
  Error note;
  note.Set(MsgClientUser::NavigateToUrl).AddArg(url);
  HandleError(&note);
  std::string use = ToolSettings(this).First({"Z7USEBROWSER"});
  for (char& c : use) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (use == "false" || use == "no") return;
  // The address was shown; a desktop that cannot open it is no failure of the command.
  Error dropped;
  ShellOpen(url, &dropped);
}

// --- The editor

void ClientUser::Edit(FileSys* file, Error* e) {
  if (IsTextLike(file->type_)) {
    std::string editor = ToolSettings(this).First({"Z7EDITOR", "EDITOR"});
    if (editor.empty()) editor = platform::kDefaultEditor;
    StrBuf line = PlainLine(editor, {file->Path()->ToString()});
    RunTools({&line}, e);
  } else {
    e->Set(MsgClientUser::CantEditType).AddArg(*file->Path());
  }
  SetEditFile(*file->Path());
  file->ClearDeleteOnClose();
}

// --- Diff

void ClientUser::Diff(FileSys* left, FileSys* right, int page, const char* diffFlags, Error* e) {
  Diff(left, right, nullptr, page, diffFlags, e);
}

void ClientUser::Diff(FileSys* left, FileSys* right, FileSys* output, int page,
                      const char* diffFlags, Error* e) {
  ToolSettings settings(this);
  const std::string ext = Extension(*right->Path());
  const bool leftUnicode = IsUnicodeKind(left->type_);
  std::string program;
  bool unicodeProgram = false;
  if (!ext.empty() && leftUnicode) {
    program = settings.First({"Z7DIFFUNICODE" + ext});
    unicodeProgram = !program.empty();
  }
  if (program.empty() && !ext.empty()) program = settings.First({"Z7DIFF" + ext, "DIFF" + ext});

  if (program.empty() && !(IsTextLike(left->type_) && IsTextLike(right->type_))) {
    if (!left->ContentDiffers(right, e)) return;
    static const char kDiffer[] = "(... files differ ...)\n";
    if (output) {
      output->Open(FOM_WRITE, e);
      if (!e->Test()) output->Write(kDiffer, sizeof kDiffer - 1, e);
      output->Close(e);
    } else {
      std::fwrite(kDiffer, 1, sizeof kDiffer - 1, stdout);
      std::fflush(stdout);
    }
    return;
  }

  if (program.empty()) program = settings.First({"Z7DIFF", "DIFF"});
  int charset = 0;
  int terminal = TerminalCharSet();
  if (leftUnicode) {
    if (!unicodeProgram) {
      std::string unicode = settings.First({"Z7DIFFUNICODE"});
      if (!unicode.empty()) {
        program = unicode;
        unicodeProgram = true;
      }
    }
    charset = left->contentCharset_;
    if (terminal == 0 && left->contentCharset_ == right->contentCharset_) terminal = charset;
  }
  const std::string pager = page ? settings.First({"Z7PAGER", "PAGER"}) : std::string();
  const std::string flags = diffFlags ? diffFlags : "";
  const char* charsetName = CharSetApi::Name(charset);

  if (!program.empty()) {
    if (IsTemplate(program)) {
      ToolVars vars = {{"leftPath", left->Path()->ToString()},
                       {"rightPath", right->Path()->ToString()}};
      if (leftUnicode && charset && charsetName) vars.emplace_back("charset", charsetName);
      if (!flags.empty()) vars.emplace_back("diffFlag", "-" + flags);
      if (StrDict* received = VarList()) {
        for (const char* name : {"leftName", "rightName"}) {
          if (const StrPtr* v = received->Find(StrPtr(name)))
            vars.emplace_back(name, v->ToString());
        }
      }
      StrBuf line = TemplateLine(program, vars);
      RunTools({&line}, e);
      return;
    }
    std::vector<std::string> args;
    if (!flags.empty()) args.push_back("-" + flags);
    if (unicodeProgram) args.push_back(charsetName ? charsetName : "");
    args.push_back(left->Path()->ToString());
    args.push_back(right->Path()->ToString());
    StrBuf line = PlainLine(program, args);
    if (pager.empty()) {
      RunTools({&line}, e);
    } else {
      // The diff feeds the pager through a pipe: two processes, no shell.
      StrBuf pagerLine = PlainLine(pager, {});
      RunTools({&line, &pagerLine}, e);
    }
    return;
  }

  // The built-in diff, on byte copies of the two files (UTF-8 copies when the left file's charset
  // is neither UTF-8 nor the terminal's).
  std::unique_ptr<FileSys> a(File(TYPE_BINARY));
  std::unique_ptr<FileSys> b(File(TYPE_BINARY));
  if (!a || !b) return;
  a->SetPath(*left->Path());
  b->SetPath(*right->Path());
  bool convert = false;
  if (leftUnicode && charset != CharSetApi::UTF_8 && charset != terminal) {
    std::unique_ptr<CharSetCvt> toUtf8(CharSetCvt::Create(charset, CharSetApi::UTF_8));
    if (toUtf8) {
      for (auto& [from, copy] : {std::pair{left, &a}, std::pair{right, &b}}) {
        std::unique_ptr<FileSys> source(
            FileSys::MakeForType(TYPE_UNICODE | (from->type_ & kTypeLineEndMask)));
        std::unique_ptr<FileSys> temp = TempFile(this, TYPE_BINARY);
        if (!source || !temp) return;
        source->SetPath(*from->Path());
        source->contentCharset_ = charset;
        source->SetTranslator(toUtf8.get());
        source->CopyContentTo(temp.get(), PERM_RW, e);
        if (e->Test()) return;
        *copy = std::move(temp);
      }
      convert = terminal > CharSetApi::UTF_8;
    }
  } else {
    convert = leftUnicode && terminal != charset;
  }
  std::unique_ptr<CharSetCvt> toTerminal;
  if (convert) toTerminal.reset(CharSetCvt::Create(CharSetApi::UTF_8, terminal));
  if (!toTerminal) convert = false;

  DiffFlags parsed;
  parsed.Parse(diffFlags);
  FileDiff diff;
  diff.SetInputs(a.get(), b.get(), parsed, e);
  const bool failed = e->Test();

  std::unique_ptr<FileSys> temp;
  Error outError;
  if (output) {
    diff.SetOutputPath(output->Path()->Text(), &outError);
  } else if (pager.empty() && !convert) {
    std::fflush(stdout);
    diff.SetOutputFile(stdout);
  } else {
    temp = TempFile(this, TYPE_UNICODE | (left->type_ & kTypeLineEndMask));
    if (!temp) return;
    diff.SetOutputPath(temp->Path()->Text(), &outError);
  }
  if (outError.Test()) {
    if (!failed) e->CopyFrom(outError);
    return;
  }
  if (failed) {
    if (parsed.style == DiffFlags::kUnified) {
      Error ignored;  // shown beside the input failure e already holds
      diff.WriteDeletedUnified(a.get(), &ignored);
    }
  } else {
    diff.WriteDiff(parsed);
  }
  // Write failures of the output surface here: a diff file cut short is reported.
  diff.CloseOutput(&outError);
  if (outError.Test() && !failed) e->MergeFrom(outError);
  if (!output && !temp) std::fflush(stdout);
  if (!temp) return;
  if (e->Test() && !failed) {
    temp->Cleanup();
    return;
  }

  std::unique_ptr<FileSys> converted;
  FileSys* shown = temp.get();
  if (convert) {
    std::unique_ptr<FileSys> raw(File(TYPE_BINARY));
    raw->SetPath(*temp->Path());
    if (!pager.empty()) {
      converted = TempFile(this, TYPE_BINARY);
      if (!converted) return;
      Error writing;
      converted->Open(FOM_WRITE, &writing);
      ConvertBlocks(
          raw.get(), toTerminal.get(),
          [&](const char* p, int n) { converted->Write(p, n, &writing); }, &writing);
      converted->Close(&writing);
      if (writing.Test()) {
        // The pager would show a cut copy as the whole diff.
        if (!failed) e->MergeFrom(writing);
        converted->Cleanup();
        temp->Cleanup();
        return;
      }
      shown = converted.get();
    } else {
      Error reading;
      ConvertBlocks(
          raw.get(), toTerminal.get(),
          [](const char* p, int n) { std::fwrite(p, 1, static_cast<size_t>(n), stdout); },
          &reading);
      std::fflush(stdout);
      if (reading.Test() && !failed) e->MergeFrom(reading);
    }
  }
  if (!pager.empty() && !failed) {
    StrBuf line = PlainLine(pager, {shown->Path()->ToString()});
    RunTools({&line}, e);
  }
  if (converted) converted->Cleanup();
  temp->Cleanup();
}

// --- Merge

void ClientUser::RunMergeTool(FileSys* base, FileSys* theirs, FileSys* yours, FileSys* result,
                              Error* e) {
  ToolSettings settings(this);
  const std::string ext = Extension(*yours->Path());
  const std::string basePath = base ? base->Path()->ToString() : std::string();
  const std::vector<std::string> paths = {basePath, theirs->Path()->ToString(),
                                          yours->Path()->ToString(), result->Path()->ToString()};
  const int charset = IsUnicodeKind(result->type_) ? result->contentCharset_ : 0;
  const char* charsetName = charset ? CharSetApi::Name(charset) : nullptr;
  if (charsetName) {
    const std::string unicode = settings.First({"Z7MERGEUNICODE" + ext, "Z7MERGEUNICODE"});
    if (!unicode.empty()) {
      std::vector<std::string> args = {charsetName};
      args.insert(args.end(), paths.begin(), paths.end());
      StrBuf line = PlainLine(unicode, args);
      RunTools({&line}, e);
      return;
    }
  }
  const std::string program =
      ext.empty() ? settings.First({"Z7MERGE", "MERGE"})
                  : settings.First({"Z7MERGE" + ext, "MERGE" + ext, "Z7MERGE", "MERGE"});
  if (program.empty()) {
    e->Set(MsgClientUser::NoMergeProgram);
    return;
  }
  StrBuf line;
  if (IsTemplate(program)) {
    ToolVars vars = {{"basePath", paths[0]},
                     {"theirPath", paths[1]},
                     {"yourPath", paths[2]},
                     {"resultPath", paths[3]}};
    if (charsetName) vars.emplace_back("charset", charsetName);
    if (StrDict* received = VarList()) {
      for (const char* name : {"baseName", "yourName", "theirName"}) {
        if (const StrPtr* v = received->Find(StrPtr(name))) vars.emplace_back(name, v->ToString());
      }
    }
    line = TemplateLine(program, vars);
  } else {
    line = PlainLine(program, paths);
  }
  RunTools({&line}, e);
}

// --- Resolve

MergeStatus ClientUser::Resolve(ActionResolveDialog* dialog, int preview, Error* e) {
  return dialog->Run(preview, e);
}

MergeStatus ClientUser::Resolve(ClientMerge* merge, Error* e) { return merge->AskUser(e); }
