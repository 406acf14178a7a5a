// "client-Prompt": the server's question to the user and the answer sent back. A password answer
// never goes out as typed: it is digested, or transformed as the server asks (services/login.cc).
#include <cctype>
#include <memory>

#include "client/api/clientuser.h"
#include "client/client.h"
#include "client/services/login.h"
#include "files/digest.h"
#include "support/error.h"
#include "support/transdict.h"

namespace {

// A prompt that asks for a password: its text mentions "pass" in any letter case.
bool MentionsPass(const StrPtr& text) {
  static const char kPass[] = "pass";
  const char* p = text.Text();
  for (uint32_t i = 0; i + 4 <= text.Length(); ++i) {
    uint32_t k = 0;
    while (k < 4 && std::tolower(static_cast<unsigned char>(p[i + k])) ==
                        static_cast<unsigned char>(kPass[k]))
      ++k;
    if (k == 4) return true;
  }
  return false;
}

}  // namespace

void ClientPrompt(Rpc* rpc, Error* e) {
  auto* client = static_cast<Client*>(rpc);
  client->ResetTranslatedDicts();
  client->ClearPartialOutput();
  StrDict* view = client->TranslatedDict();

  // The question: "data", else a message in the variable form.
  StrBuf text;
  Error question;
  bool messagePrompt = false;
  if (const StrPtr* data = view->Find("data")) {
    text.Set(*data);
  } else {
    std::unique_ptr<TransDictQues> lenient;
    StrDict* from = client;
    if (client->IsUnicode() && client->OutputTrans()) {
      lenient.reset(new TransDictQues(client->OutputTrans()));
      from = lenient.get();
    }
    question.ReadFromDict(from);
    // The question must not refer to the lenient view once that is gone.
    question.Snap();
    if (question.GetErrorCount() > 0) {
      messagePrompt = true;
      question.Fmt(&text);
    } else {
      view->FindRequired("data", e);
    }
  }
  const StrPtr* confirmVar = client->FindRequired("confirm", e);
  if (e->Test()) {
    // A fatal error is the dispatcher's to report.
    if (!e->IsFatal()) client->ReportHandlerError(e);
    return;
  }
  const StrBuf confirm(*confirmVar);
  const int noEcho = client->Find("noecho") ? 1 : 0;

  LoginState* login = client->Login();
  StrBuf answer;
  if (client->Find("noprompt")) {
    answer.Set(login->lastAnswer);
  } else if (messagePrompt) {
    client->CurrentUser()->Prompt(&question, &answer, noEcho, e);
  } else {
    client->CurrentUser()->Prompt(text, &answer, noEcho, e);
  }
  login->lastAnswer.Set(answer);

  if ((client->Find("digest") || client->Find("mangle")) && answer.Length()) {
    // A failed transformation sends nothing: its error ends the command and the connection.
    if (!TransformPromptAnswer(client, &answer, e)) return;
    client->StoreView("data", answer);
  } else {
    if (answer.Length() && (noEcho || MentionsPass(text))) {
      MD5 md5;
      md5.Update(answer);
      md5.Final(&answer);
    }
    view->StoreView("data", answer);
  }
  client->InvokeConfirm(confirm.Text());
}
