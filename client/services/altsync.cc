// The alternate-sync agent: the connection object, its JSON exchange, the "client-AltSync" service
// and the checkFile question other services put to the agent.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "client/api/clientuser.h"
#include "client/client.h"
#include "client/services/altsynchandler.h"
#include "client/services/servicetable.h"
#include "files/helddirs.h"
#include "support/commandline.h"
#include "support/commandrunner.h"
#include "support/error.h"
#include "support/handletable.h"
#include "support/messages/msgclientinspect.h"
#include "support/messages/msgrpc.h"
#include "support/pipeendpoint.h"
#include "support/strbufdict.h"
#include "support/strbuftree.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

// The cast is unchecked: it holds only while each Rpc handed to the services in this file really
// is a Client.
Client* AsClient(Rpc* rpc) { return static_cast<Client*>(rpc); }

// GetAltSyncHandler looks up and installs the agent under this name, so later requests of the same
// connection find the running agent again.
const char kHandleName[] = "altSyncHandle";

// Names that steer the message itself stay out of the request. BuildRequest asks this before it
// looks at altSyncVars, so listing "handle" there does not get it sent; "statsRec" is held back by
// its suffix.
bool Excluded(const StrPtr& name) {
  static const char* const kNames[] = {"func",    "func2",   "state",   "handle",
                                       "decline", "confirm", "message", "message2"};
  for (const char* n : kNames)
    if (name == StrPtr(n)) return true;
  return name.HasSuffix("Rec", 3) || name.HasSuffix("Rec2", 4);
}

// The names of a comma-separated list (double quotes group), at most 128.
int SplitNames(const StrPtr& list, StrBuf* storage, char** words) {
  // The words are bare pointers and storage is handed over to hold their text, so keep storage
  // alive as long as the words are used.
  return SplitQuotedWords(storage, list, words, 128, ',');
}

// Gives the request typed JSON from plain text: "755" becomes the number 755 and " 12" becomes 12,
// while "0755" keeps its leading zero by staying a string.
nlohmann::json TypedValue(const StrPtr& value) {
  const std::string text = value.ToString();
  if (text == "true") return true;
  if (text == "false") return false;
  if (value.IsDecimalNumber(false) && !(text.size() > 1 && text[0] == '0')) {
    // Blanks, one sign and digits; beyond 64 bits it stays the text it was.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\v' || text[i] == '\f'))
      ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // A negative magnitude may reach 2^63, one more than the largest positive value, hence two
    // limits.
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
      const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
      // Tested before the multiplication so that v cannot overflow. With v at 922337203685477580,
      // a last digit 7 gives exactly the positive limit and passes, while 8 makes the right side
      // one smaller and the text is returned.
      if (v > (limit - digit) / 10) return text;
      v = v * 10 + digit;
    }
    // The magnitude 2^63 does not fit an int64_t, so it cannot be converted and then negated like
    // the others.
    if (negative) return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
    return static_cast<int64_t>(v);
  }
  return text;
}

// Strings as they are, booleans as "true"/"false", integers in decimal; other members ignored.
void JsonObjectToDict(const nlohmann::json& object, StrDict* out) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    const nlohmann::json& v = it.value();
    std::string text;
    // The unsigned test must precede the integer one, which is true for unsigned numbers as well;
    // this way values above INT64_MAX keep their digits. Null, fractions, arrays and objects fall
    // through to the continue.
    if (v.is_string())
      text = v.get<std::string>();
    else if (v.is_boolean())
      text = v.get<bool>() ? "true" : "false";
    else if (v.is_number_unsigned())
      text = std::to_string(v.get<uint64_t>());
    else if (v.is_number_integer())
      text = std::to_string(v.get<int64_t>());
    else
      continue;
    out->StoreView(StrPtr(it.key().c_str(), static_cast<uint32_t>(it.key().size())),
                   StrPtr(text.c_str(), static_cast<uint32_t>(text.size())));
  }
}

}  // namespace

// --- ClientAltSyncHandler

ClientAltSyncHandler::ClientAltSyncHandler(Client* client) : client_(client) {}

// Destruction can block, because Stop gives a child process up to WaitBoundMs to exit before it is
// terminated.
ClientAltSyncHandler::~ClientAltSyncHandler() {
  // Nobody is left to tell: the handler ends with its command's connection.
  Error ignored;
  Stop(&ignored);
  child_.reset();
  pipe_.reset();
}

// The tunable is in seconds, so 1 gives 1000 ms; zero or a negative value selects the default
// instead of meaning no wait or an endless one.
int64_t ClientAltSyncHandler::WaitBoundMs() {
  const int64_t seconds = TunableTable::Value(kTuneNetMaxwait);
  return (seconds > 0 ? seconds : kDefaultWaitSeconds) * 1000;
}

// Fills out with what the agent may see of the current message. When altSyncVars is present it
// works as an allow-list, and even "altSync" is then sent only if listed; port, client, user and
// server go along regardless.
void ClientAltSyncHandler::BuildRequest(StrBufDict* out) {
  out->RemoveAll();
  const StrPtr* only = client_->Find("altSyncVars");
  StrBuf storage;
  char* words[128];
  int count = 0;
  if (only) {
    const StrBuf list(*only);
    count = SplitNames(list, &storage, words);
  }
  StrPtr name, value;
  for (int i = 0; client_->EntryAt(i, &name, &value); ++i) {
    if (name.Length() == 0 || Excluded(name)) continue;
    if (only) {
      bool named = false;
      for (int w = 0; w < count && !named; ++w) named = name == StrPtr(words[w]);
      if (!named) continue;
    }
    out->StoreValue(name, value);
  }
  // The client's own values always win over the message's.
  for (const char* own : {"port", "client", "user", "server"}) out->Drop(own);
  out->StoreValue(StrPtr("port"), client_->GetPort());
  out->StoreValue(StrPtr("client"), client_->GetClient());
  out->StoreValue(StrPtr("user"), client_->GetUser());
  StrBuf level;
  // Stored as text like the rest; TypedValue later turns it into a JSON number, such as 60.
  level.AppendInt64(client_->ServerLevel());
  out->StoreValue(StrPtr("server"), level);
}

// One request is one line: dump escapes line feeds inside strings, so the one added at the end is
// the only one. Keys come out sorted because the JSON object is an ordered map, and bytes that are
// not UTF-8 become U+FFFD, where the default handling would throw.
std::string ClientAltSyncHandler::RequestLine(StrBufDict* vars) {
  nlohmann::json object = nlohmann::json::object();
  StrPtr name, value;
  for (int i = 0; vars->EntryAt(i, &name, &value); ++i) object[name.ToString()] = TypedValue(value);
  std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

// Reached from SendRequest when IsAlive says no. The setting is either "pipe:" plus the name of an
// agent already listening, or a command template to run as a child process.
void ClientAltSyncHandler::Start(Error* e) {
  // An agent that died by itself still counts as started, so its child or pipe is cleaned up here
  // before a new one takes its place. An error from that leaves nothing launched.
  if (started_) Stop(e);
  if (!e->Test()) {
    StrBufDict vars;
    BuildRequest(&vars);
    // Z7PORT and Z7CLIENT serve the command template only: SendRequest builds its own variables,
    // so they do not appear in request lines.
    vars.StoreValue(StrPtr("Z7PORT"), client_->GetPort());
    vars.StoreValue(StrPtr("Z7CLIENT"), client_->GetClient());
    const StrBuf setting(client_->GetAltSync());
    Error se;
    // "pipe:agent.sock" opens "agent.sock": the five characters of the prefix are cut off.
    if (setting.HasPrefix("pipe:", 5)) {
      pipe_.reset(new PipeEndpoint(StrPtr(setting.Text() + 5, setting.Length() - 5)));
      pipe_->Open(&se);
    } else {
      // Every value the server chose is one quoted argument, whatever its text.
      StrBufDict quoted;
      // The quoted copies go into their own dictionary, so vars is not changed while it is being
      // walked.
      StrBuf q;
      StrPtr name, value;
      for (int i = 0; vars.EntryAt(i, &name, &value); ++i) {
        q.Clear();
        AppendEscapedArg(&q, value);
        quoted.Drop(name);
        quoted.StoreValue(name, q);
      }
      StrBuf line;
      // A name without a value stays as written, and "%%" gives one percent sign. Inserted values
      // are not expanded again, so a value holding "%client%" arrives literally.
      AppendVarsExpanded(&line, setting, &quoted, nullptr);
      child_.reset(new PipedCommandRunner);
      child_->Start(line, CommandRunner::kStartHidden | CommandRunner::kStartSharedError,
                    child_->Descriptors(), &se);
    }
    if (se.Test()) {
      e->MergeFrom(se);
      e->Set(MsgClientInspect::AltSyncStart);
      Kill();
    }
  }
  // Bytes left from an earlier agent must not be taken for the new one's first reply.
  lineBuffer_.Clear();
  // Set after a failed start too. With neither pipe nor child, IsAlive answers false, so the next
  // request comes back here and Stop finds nothing to close.
  started_ = 1;
}

// Decides whether SendRequest can reuse the agent. For a child the poll also notices an exit since
// the last request; for a pipe, errors below warning level still count as alive.
bool ClientAltSyncHandler::IsAlive() {
  if (!started_) return false;
  if (pipe_) {
    if (!pipe_->IsOpen()) return false;
    // A probe: only whether the pipe still answers matters.
    Error pe;
    pipe_->Available(&pe);
    return pe.GetSeverity() < E_WARN;
  }
  if (child_ && child_->Pid() > 0) return !child_->PollDone(1);
  return false;
}

// The end that replies are read from, or -1 when no agent is held, which ReadReplyLine treats as
// the end of output.
int ClientAltSyncHandler::Descriptor() const {
  if (pipe_) return pipe_->Descriptor();
  if (child_) return child_->Descriptors()[0];
  return -1;
}

// A short write to a child counts as a failure, since half a request line is of no use to the
// agent. With neither pipe nor child open, nothing is written and no error is set.
void ClientAltSyncHandler::WriteText(const std::string& text, Error* e) {
  if (pipe_) {
    pipe_->Write(StrPtr(text.c_str(), static_cast<uint32_t>(text.size())), e);
  } else if (child_ && child_->Descriptors()[1] >= 0) {
    const int n = static_cast<int>(text.size());
    if (WriteAllNoSigPipe(child_->Descriptors()[1], text.c_str(), n) != n)
      e->SetOsError("write", "AltSync");
  }
}

// Ends the agent without the quit line or a grace period. The child is terminated before Wait,
// which could otherwise last as long as the agent likes. started_ and lineBuffer_ are left to the
// caller.
void ClientAltSyncHandler::Kill() {
  if (pipe_) {
    // The agent is ended for a failure reported already; its close adds nothing.
    Error ce;
    pipe_->Close(&ce);
    pipe_.reset();
  }
  if (child_) {
    child_->Terminate();
    child_->CloseInput();
    child_->Wait();
    child_.reset();
  }
}

// Returns 1 with a line, 0 when the output ended without one, and -1 with e set when the agent is
// too slow or its line too long. The line end, "\n" or "\r\n", is removed.
int ClientAltSyncHandler::ReadReplyLine(StrBuf* line, Error* e) {
  const int fd = Descriptor();
  const int64_t bound = WaitBoundMs();
  const uint32_t maxLength = static_cast<uint32_t>(TunableTable::Value(kTuneRpcRecvMaxbody));
  // One deadline covers the whole reply, so an agent that trickles single bytes cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound);
  for (;;) {
    const char* text = lineBuffer_.Text();
    for (uint32_t i = 0; i < lineBuffer_.Length(); ++i) {
      if (text[i] != '\n') continue;
      uint32_t n = i;
      if (n > 0 && text[n - 1] == '\r') --n;
      line->Set(StrPtr(text, n));
      // Copied out first, because text points into lineBuffer_, which the next statement
      // overwrites.
      const std::string rest(text + i + 1, lineBuffer_.Length() - i - 1);
      lineBuffer_.Set(StrPtr(rest.c_str(), static_cast<uint32_t>(rest.size())));
      return 1;
    }
    // Checked once per read, so the buffer can exceed the limit by at most one read of 4096 bytes.
    if (lineBuffer_.Length() > maxLength) {
      StrBuf max;
      max.AppendInt64(maxLength);
      e->Set(MsgClientInspect::AltSyncTooLong).AddArg(max);
      return -1;
    }
    if (fd < 0) return 0;
    const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now())
                             .count();
    if (left <= 0) {
      StrBuf seconds;
      seconds.AppendInt64(bound / 1000);
      e->Set(MsgClientInspect::AltSyncTimeout).AddArg(seconds);
      return -1;
    }
    struct pollfd p = {fd, POLLIN, 0};
    // Waits in slices of at most 200 ms, or the time left if shorter, and then checks the deadline
    // again.
    const int ready = ::poll(&p, 1, static_cast<int>(left < 200 ? left : 200));
    // A poll failure other than an interruption is treated like the end of the output.
    if (ready < 0 && errno != EINTR) return 0;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // The end of the agent's output: a last line without a line feed still counts.
      if (lineBuffer_.Length() == 0) return 0;
      uint32_t len = lineBuffer_.Length();
      if (lineBuffer_.Text()[len - 1] == '\r') --len;
      line->Set(StrPtr(lineBuffer_.Text(), len));
      lineBuffer_.Clear();
      return 1;
    }
    lineBuffer_.Append(buffer, static_cast<uint32_t>(n));
  }
}

// Returns 0 for success and 1 for failure. A failure without a usable reason, such as
// {"result":"error"} alone, leaves e empty, so callers must look at the return value and not just
// at e.
int ClientAltSyncHandler::ParseReply(const StrPtr& line, const StrPtr& kind, StrDict* answer,
                                     bool* pass, Error* e) {
  int result = 1;
  // With exceptions switched off, bad JSON gives a discarded value, tested next.
  const nlohmann::json reply =
      nlohmann::json::parse(line.Text(), line.Text() + line.Length(), nullptr, false);
  if (reply.is_discarded()) {
    e->Set(MsgClientInspect::AltSyncBadJson).AddArg(line);
  } else if (!reply.is_object() || !reply.contains("result")) {
    e->Set(MsgClientInspect::AltSyncNoResult).AddArg(line);
  } else {
    const nlohmann::json& r = reply["result"];
    if (r.is_string()) {
      const std::string s = r.get<std::string>();
      if (s == "success") {
        result = 0;
      } else if (s == "pass") {
        result = 0;
        if (pass) *pass = true;
      } else if (s != "error") {
        e->Set(MsgClientInspect::AltSyncBadResult).AddArg(line);
      }
    } else if (r.is_boolean() || r.is_number_integer()) {
      // Numbers read like an exit status and booleans the other way round: 0 and true succeed, 1
      // and false fail. Unsigned values are read as such, so large ones are not squeezed into a
      // signed type.
      result = r.is_boolean() ? (r.get<bool>() ? 0 : 1)
                              : (r.is_number_unsigned() ? (r.get<uint64_t>() == 0 ? 0 : 1)
                                                        : (r.get<int64_t>() == 0 ? 0 : 1));
      // In this form the pass is announced under the request's own name: for the kind "sync",
      // {"result":0,"sync":"pass"} sets it.
      const std::string passName = kind.ToString();
      if (pass && reply.contains(passName) && reply[passName].is_string() &&
          reply[passName].get<std::string>() == "pass")
        *pass = true;
    } else {
      e->Set(MsgClientInspect::AltSyncNoResult).AddArg(line);
    }
  }
  if (result != 0) {
    // The agent's own text is used only when no error about the reply's form was set above, and
    // only if it is a string.
    if (!e->Test() && reply.is_object() && reply.contains("error") && reply["error"].is_string()) {
      const std::string text = reply["error"].get<std::string>();
      e->Set(MsgClientInspect::AltSyncError)
          .AddArg(StrPtr(text.c_str(), static_cast<uint32_t>(text.size())));
    }
  } else if (!e->Test() && answer && reply.is_object()) {
    // The whole object is handed over, "result" included, and only on success.
    JsonObjectToDict(reply, answer);
  }
  return result;
}

// One request, one reply. Returns 0 on success, 1 when the agent fails, and -1 with e still set
// when the request could not be sent; after a 1, the reason has been shown to the user and e is
// clear.
int ClientAltSyncHandler::SendRequest(Error* e, StrDict* answer, bool* pass) {
  // The agent changes the workspace from its own process: a directory held open before its step
  // may have been moved or replaced by it.
  struct LetGoAfter {
    Client* client;
    ~LetGoAfter() { client->HeldDirectories()->Clear(); }
  } letGo{client_};
  if (answer) answer->RemoveAll();
  if (pass) *pass = false;
  const StrPtr* kind = client_->FindRequired("altSync", e);
  if (!e->Test() && !IsAlive()) Start(e);
  if (e->Test()) return -1;
  const StrBuf kindText(*kind);

  StrBufDict vars;
  BuildRequest(&vars);
  WriteText(RequestLine(&vars), e);
  if (e->Test()) {
    // An agent that cannot take the request is ended; the next request starts a new one.
    Kill();
    started_ = 0;
    lineBuffer_.Clear();
    return -1;
  }

  int result = 1;
  StrBuf line;
  const int got = ReadReplyLine(&line, e);
  if (got < 0) {
    // An agent that overstays or floods is ended; the next request starts a new one.
    Kill();
    started_ = 0;
    lineBuffer_.Clear();
  } else if (got == 0) {
    // The agent closed its output without answering. Stop's complaint is shown on its own, and
    // result stays 1 so that the request counts as failed.
    Error se;
    Stop(&se);
    if (se.Test()) {
      client_->CurrentUser()->Message(&se);
      se.Clear();
    }
  } else {
    result = ParseReply(line, kindText, answer, pass, e);
  }
  // Anything read beyond the first reply line is dropped, so it cannot pass for the answer to the
  // next request.
  lineBuffer_.Clear();
  // Only a successful "check" updates the remembered root; without a clientRoot in the message the
  // earlier one stays.
  if (result == 0 && kindText == StrPtr("check")) {
    if (const StrPtr* root = client_->Find("clientRoot")) clientRoot_.Set(*root);
  }
  if (e->Test()) {
    client_->CurrentUser()->Message(e);
    e->Clear();
  }
  return result;
}

// Asks the agent to finish and reports how it did: the child's wait result, or 1 for a pipe whose
// close left a warning or worse in e. Does nothing when no agent was started.
int ClientAltSyncHandler::Stop(Error* e) {
  if (!started_) return 0;
  int result = 0;
  if (IsAlive()) {
    // The quit line is a courtesy: the close below reports how the agent ended.
    Error we;
    WriteText(kQuitLine, &we);
  }
  if (pipe_) {
    pipe_->Close(e);
    pipe_.reset();
    result = e->GetSeverity() >= E_WARN ? 1 : 0;
  } else if (child_) {
    // Closing its input tells the child that no more requests come, even if it ignored the quit
    // line.
    child_->CloseInput();
    const int64_t bound = WaitBoundMs();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound);
    bool done = false;
    // The child is polled at least once, then until the bound. One still running is terminated
    // first, so that the Wait below can end.
    while (!(done = child_->PollDone(100))) {
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    if (!done) {
      StrBuf seconds;
      seconds.AppendInt64(bound / 1000);
      e->Set(MsgClientInspect::AltSyncTimeout).AddArg(seconds);
      child_->Terminate();
    }
    result = child_->Wait();
    child_.reset();
  }
  started_ = 0;
  lineBuffer_.Clear();
  return result;
}

// --- Client operations

ClientAltSyncHandler* Client::GetAltSyncHandler(Error* e) {
  // Looked up before the setting is read, so an installed agent is returned whatever the setting
  // says now. A null result without an error means that no agent is configured.
  HandleEntry* entry = Handles()->FindEntry(StrPtr(kHandleName), nullptr);
  if (entry && entry->object) {
    if (auto* handler = dynamic_cast<ClientAltSyncHandler*>(entry->object)) return handler;
  }
  if (GetAltSync() == StrPtr("unset") || GetAltSync().Length() == 0) return nullptr;
  auto* handler = new ClientAltSyncHandler(this);
  // On failure the table has not taken the handler, so it is deleted here.
  if (!Handles()->Install(StrPtr(kHandleName), handler, e)) {
    delete handler;
    return nullptr;
  }
  return handler;
}

// Returns 1 when the caller must not go on, because the reply was sent or e was set on getting the
// agent, and 0 when it should do its own check. A failed request and the answer "exists" both give
// 0.
int Client::AskAgentCheckFile(const StrPtr& confirm, const StrPtr& type, Error* e) {
  if (!Find("altSync")) return 0;
  ClientAltSyncHandler* agent = GetAltSyncHandler(e);
  if (e->Test()) return 1;
  if (!agent) return 0;
  StrBufTree answer;
  if (agent->SendRequest(e, &answer, nullptr) != 0) return 0;
  const StrPtr* checkFile = answer.Find(StrPtr("checkFile"));
  if (!checkFile || *checkFile == StrPtr("exists")) return 0;
  // An answer outside the list below, such as "odd", is reported as "exists".
  const char* status = "exists";
  for (const char* s : {"same", "missing", "virtual"})
    if (*checkFile == StrPtr(s)) status = s;
  // Copied before the stores, because the arguments may refer to the very variables being
  // replaced.
  const StrBuf confirmText(confirm), typeText(type);
  Store("type", typeText.Text());
  Store("status", status);
  InvokeConfirm(confirmText.Text());
  return 1;
}

// --- client-AltSync

void ClientAltSync(Rpc* rpc, Error* e) {
  // The service behind "client-AltSync": it puts the message to the agent, then stores "status"
  // and the requested results and confirms. If the agent fails, no reply goes out.
  Client* client = AsClient(rpc);
  client->ResetTranslatedDicts();
  client->FindRequired("altSync", e);
  const StrPtr* confirm = client->Find("confirm");
  const StrPtr* decline = client->Find("decline");
  const StrPtr* results = client->Find("altSyncResults");
  const StrPtr* passFunc = client->Find("passFunc");
  RpcHandler passHandler = nullptr;
  if (passFunc) {
    // Resolved before the agent is asked, so an unknown function name fails the call before the
    // agent has done any work.
    for (const RpcDispatch* row = ClientServiceTable(); row->name; ++row) {
      if (*passFunc == StrPtr(row->name)) {
        passHandler = row->handler;
        break;
      }
    }
    if (!passHandler) e->Set(MsgRpc::Unregistered).AddArg(*passFunc);
  }
  if (e->Test()) return;
  ClientAltSyncHandler* agent = client->GetAltSyncHandler(e);
  if (e->Test()) return;
  // Without an agent the server gets "unset" through decline if it named one, else through
  // confirm; with neither, nothing is sent.
  if (!agent) {
    client->Store("status", "unset");
    const StrPtr* target = decline ? decline : confirm;
    if (target) {
      const StrBuf function(*target);
      client->InvokeConfirm(function.Text());
    }
    return;
  }
  const StrBuf kind(*client->Find("altSync"));
  const StrBuf resultNames(results ? *results : StrPtr());
  StrBufTree answer;
  bool pass = false;
  const int failed = agent->SendRequest(e, results ? &answer : nullptr, &pass);
  // Reply failures were shown by SendRequest, which cleared e; only an error from before the
  // exchange is still set and reported here.
  if (failed || e->Test()) {
    if (e->Test()) {
      client->CurrentUser()->HandleError(e);
      e->Clear();
    }
    // Nothing is sent back, so no "status" is stored: it would ride along with the next reply.
    return;
  }
  if (pass) {
    if (passHandler) {
      // The named service works on the same message and answers for itself, so the confirm below
      // is skipped.
      passHandler(rpc, e);
      return;
    }
    // The agent passed but the server named no function to run instead. That counts as an error,
    // yet the confirm still goes out, with "fail".
    e->Set(MsgClientInspect::AltSyncNoPass).AddArg(kind);
    client->CountError();
    client->CurrentUser()->HandleError(e);
    e->Clear();
    client->Store("status", "fail");
  } else {
    StrBuf storage;
    char* words[128];
    const int count = results ? SplitQuotedWords(&storage, resultNames, words, 128, ',') : 0;
    for (int w = 0; w < count; ++w) {
      const StrPtr word(words[w]);
      // A trailing star asks for a numbered series: "X*" takes X0, X1 and so on up to the first
      // gap, so with X0, X1 and X3 in the answer X3 is not sent.
      if (word.Length() && word.Text()[word.Length() - 1] == '*') {
        const StrPtr base(word.Text(), word.Length() - 1);
        for (int i = 0;; ++i) {
          StrBuf name(base);
          name.AppendInt64(i);
          const StrPtr* v = answer.Find(name);
          if (!v) break;
          client->StoreView(name, *v);
        }
      } else if (const StrPtr* v = answer.Find(word)) {
        client->StoreView(word, *v);
      }
    }
    client->Store("status", "pass");
  }
  if (confirm) ClientAck(rpc, e);
}
