// Client: the connection object of the client engine. It is the Rpc connection to the server and a
// StrDict whose stores go into the next outgoing message and whose lookups read the message just
// received; it connects, runs commands, resolves its settings and switches character-set
// translation. The operations live in one file per concern: client.cc (construction, connecting,
// the protocol reply, translation), client_command.cc (running commands), client_settings.cc (the
// settings and the system ignore map), client_extensions.cc (extensions). Member functions the
// services use are also defined in client/services/*.cc, each beside the services that call it
// (the service conventions in servicetable.cc, the file operations in files.cc, and so on).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/loginstate.h"
#include "net/netendpoint.h"
#include "net/rpc/rpc.h"
#include "net/rpc/rpcservice.h"
#include "support/error.h"
#include "support/strarray.h"
#include "support/strbuf.h"

class CDCStats;
class CharSetCvt;
class ClientAltSyncHandler;
class ChunkMap;
class ChunkVArray;
class ClientTempFiles;
class ClientFile;
class ClientScript;
class ClientUser;
class ClientUserNULL;
class ConverterCache;
class EnvSettings;
struct EnvSetting;
class ExtensionHost;
class FileSys;
class FileWorkers;
class HandleTable;
class HeldDirs;
class KeptAheadBudget;
class MD5;
class IgnoreRules;
class MapEntryTable;
class ReconcileHandle;
class ReconcileScan;
class RecordDict;
class TransDict;
class TransDictQues;

// Ownership: the Client owns its service, handle table, translating views, converters, ignore rules
// and system ignore map; it owns its EnvSettings only when it made it. The ClientUsers in the ring
// belong to the callers and must outlive their command.
//
// Threads: one thread at a time uses a Client; every reply is dispatched on the thread that waits
// for it, and every ClientUser callback runs there.
// Stores a setting. Given back a view of the setting's own text (a caller that changed the text in
// place, then set it again), the buffer takes the view's length instead of copying onto itself.
inline void AssignSetting(StrBuf* setting, const StrPtr& v) {
  if (v.Text() != setting->Text()) {
    setting->Set(v);
  } else if (v.Length() < setting->Size()) {
    setting->SetLength(v.Length());
    setting->Text()[v.Length()] = '\0';
  }
}

class Client : public Rpc {
 public:
  // The ring of outstanding commands.
  static constexpr int kRingSize = 4;
  // The address used when nothing names one.
  static constexpr const char kDefaultPort[] = "z7server:1666";

  // With null the Client makes, owns and loads an EnvSettings of its own.
  explicit Client(EnvSettings* enviro = nullptr);
  ~Client() override;

  // --- Rpc overrides
  // With translation on the name is first dropped from the output view's cache, so a later lookup
  // through the view does not serve the old converted value.
  void StoreValue(const StrPtr& name, const StrPtr& value) override;
  void DispatchToEnd() override;
  // Settle the deferred file work before a read that would wait for the server, and before any
  // message the file services do not defer.
  void BeforeReceive() override;
  void BeforeHandler(const StrPtr& function) override;
  // Also drops the partial tagged output: nothing gathered for one connection's command may reach
  // the next connection's.
  void Disconnect() override;
  int TracePrefixIndex() override { return 0; }

  // --- Connecting (client.cc)
  // Resolves the character set, connects to GetPort and, when the character set must still be
  // chosen, runs "discover" to learn what the server speaks. Failures go to e: a connect failure
  // is the transport's message followed by "Connect to server failed; check $Z7PORT.".
  void Init(Error* e);
  // The endpoint the next Init connects through instead of one made from GetPort, owned from now
  // on: a transport that is no socket (the fuzz target that plays a server in memory).
  void UseEndpoint(NetEndPoint* endpoint) { nextEndpoint_.reset(endpoint); }
  // A protocol value the server sent, as decimal text valid until the next call; null for a name
  // the server does not answer ("nocase" only when set).
  const StrPtr* GetProtocol(const StrPtr& name);
  // Opening protocol variables of the next connection. A name added again replaces the earlier
  // value, so a host that reconnects does not grow the opening message.
  void SetProtocol(const char* name, const StrPtr& value);
  void SetProtocolAssignment(const char* text);

  // --- Translation (client.cc)
  // -2 for content and dialog means "as output"; -2 for file names means "as content". All four 0
  // switch translation off.
  void SetTrans(int output, int content = -2, int fnames = -2, int dialog = -2);
  // Looks the name up ("auto" is the console's character set) and applies it; an unknown name
  // sets "Unknown Z7CHARSET %charset%." into e (when given) and changes nothing.
  void SetCharsetByName(const char* name, Error* e);
  // "charset" of the received message when it has one, else the content character set.
  int ContentCharset();
  int GetTrans() const { return outputCharset_; }
  int IsUnicode() const { return translating_ ? 1 : 0; }
  // The translating output view, or null while translation is off.
  TransDict* OutputTrans() { return outputTrans_; }
  // The views values are read and stored through: the Client itself, or its translating view.
  StrDict* TranslatedDict() { return outputView_; }
  StrDict* TranslatedFileNames() { return fnameView_; }
  // Empties the converted-value caches of both views.
  void ResetTranslatedDicts();
  // A lenient view of the received variables through the output converter: characters that cannot
  // be converted become '?'. Null while translation is off. The caller owns the result.
  TransDictQues* NewTransDictQues();
  // The variables of partial tagged output, in the order received, made on first use; dropped (its
  // memory given back) by ClearPartialOutput, which the end of every command and every disconnect
  // run too.
  RecordDict* PartialOutput();
  bool HasPartialOutput() const { return partial_ != nullptr; }
  void ClearPartialOutput();
  CharSetCvt* DialogToUtf8() { return dialogFromUtf8Reverse_; }
  CharSetCvt* Utf8ToDialog() { return dialogFromUtf8_; }
  ConverterCache* Converters() { return converters_.get(); }

  // --- Commands (client_command.cc)
  // The local "trust" command, which runs without the server (RunTrustCommand of trustcommand.h
  // unless replaced). With null, "trust" goes to the server like any command.
  using TrustCommand = void (*)(Client* client, ClientUser* ui, Error* e);
  static void SetTrustCommand(TrustCommand command);

  // Sends the command and dispatches every outstanding command's replies. ui must not be null.
  void Run(const char* command, ClientUser* ui);
  // Sends the command (null sends "user-help"), leaving it outstanding when allowed; a null ui
  // reports into a quiet user of the Client's own.
  void RunTag(const char* command, ClientUser* ui);
  // Dispatches until ui's command is finished; null waits for every outstanding command.
  void WaitTag(ClientUser* ui = nullptr);
  // Sends "release2" and closes; 1 when e holds a warning or worse or errors were counted.
  int Final(Error* e);
  // Waits for the program an "rsh:" or "jsh:" address started to end, asking the keep-alive
  // (GetKeepAlive) once its period; when it says stop, the program and its process group are
  // ended (SIGTERM, then SIGKILL). A connection still open is closed first, since the program sees
  // the end of its input only then. Its exit code; 0 when no such program is held; -1 when the
  // wait was stopped or failed. Otherwise the Client's destruction (or the next Init) waits for
  // the program with nothing to stop it.
  int WaitForHelper();
  // After a host's call into the engine ran out of memory (ClientApi catches it): what the call was
  // building may be half built, so the pending variables, the handles and the records go and the
  // connection is dropped (later commands report that it was, until the next Init). One error is
  // counted. With ui, ui and the user of every command still outstanding get "Client out of
  // memory." as the fatal error that ends their command, and those commands are done; with null no
  // user is called (the ring's users may have gone with the unwinding) and the ring is emptied.
  void AbandonAfterOutOfMemory(ClientUser* ui);
  void SetArguments(int argc, const char* const* argv);
  int GetArgc() const { return args_.Size(); }
  const StrPtr* GetArgv(int i) const { return args_.At(i); }
  // 1 when the receive error is set, or nothing is outstanding and the send error is set.
  int ConnectionDropped();

  // The ClientUser of the oldest outstanding command; a quiet user when there is none.
  ClientUser* CurrentUser();
  // The number of outstanding commands.
  int OutstandingCommands() const { return (next_ - oldest_ + kRingSize) % kRingSize; }

  // Errors counted since Init.
  int GetErrors() const { return errors_; }
  void CountError() { ++errors_; }

  // --- Service conventions (services/servicetable.cc)
  // Stores the per-command variables for servers below level 6, echoes every received variable
  // except "func" and "data", and invokes the function with flow control.
  void InvokeConfirm(const char* function);
  // The common error tail: a warning or worse in e counts one error, goes to the current user's
  // HandleError and is cleared; the last prompt answer and password digest are forgotten.
  void ReportHandlerError(Error* e);
  // Asks that the connection be dropped when the running dispatch ends: the stream is in an
  // unknown state (a fatal handler error, a command ended before its "release").
  void RequestDrop() { dropRequested_ = true; }
  void NoteRelease() { released_ = true; }
  // Forgets what the login dialogue keeps between messages.
  void ForgetLoginState();

  // --- Output and dialogue services (services/)
  // The content character set chosen by SetTrans (not the "charset" of a message).
  int ContentCharsetSetting() const { return contentCharset_; }
  // The copy of a whole tagged message for a user that looks into its record or changes it (when
  // no partial output is pending): made on first use and reused, so a long stream of records does
  // not allocate for each one.
  RecordDict* StatRecord();
  // The sizes the command's live variables sent in pieces declared, together; each such variable
  // adds its own while it lives ("client-WriteVarPartial" holds the total to rpc.recv.maxbody).
  int64_t* DeclaredVarBytes() { return &declaredVarBytes_; }

  // --- Settings (client_settings.cc). A getter keeps the first value it resolves.
  const StrPtr& GetCharset();
  const StrPtr& GetClient();
  const StrPtr& GetClientPath();
  const StrPtr& GetCwd();
  const StrPtr& GetHost();
  const StrPtr& GetIgnoreFile();
  const StrPtr& GetInitRoot();
  const StrPtr& GetLanguage();
  const StrPtr& GetLocale();
  const StrPtr& GetLoginSso();
  const StrPtr& GetZeroSync();
  const StrPtr& GetAltSync();
  const StrPtr& GetOs();
  const StrPtr& GetPort();
  const StrPtr& GetProg();
  const StrPtr& GetTempDir();
  const StrPtr& GetTicketFile();
  const StrPtr& GetTrustFile();
  const StrPtr& GetUser();
  const StrPtr& GetVersion() const { return version_; }
  // The password to send: the given or stored one, or a ticket from the ticket file. user may be
  // null (the Client's own user).
  const StrPtr& GetPassword(const StrPtr* user = nullptr);
  const StrPtr& GetPasswordAsGiven();
  // The name of the per-server character-set setting, known once GetCharset has run.
  const StrPtr& CharsetVarName() const { return charsetVar_; }

  void SetCharset(const StrPtr& v) { AssignSetting(&charset_, v); }
  void SetClient(const StrPtr& v) { AssignSetting(&client_, v); }
  void SetCwd(const StrPtr& v);
  void SetHost(const StrPtr& v) { AssignSetting(&host_, v); }
  void SetIgnoreFile(const StrPtr& v) { AssignSetting(&ignoreFile_, v); }
  void SetInitRoot(const StrPtr& v) { AssignSetting(&initRoot_, v); }
  void SetLanguage(const StrPtr& v) { AssignSetting(&language_, v); }
  void SetLoginSso(const StrPtr& v) { AssignSetting(&loginSso_, v); }
  void SetPort(const StrPtr& v) { AssignSetting(&port_, v); }
  void SetProg(const StrPtr& v) { AssignSetting(&prog_, v); }
  // Also stores "version" into the next message.
  void SetVersion(const StrPtr& v);
  void SetTicketFile(const StrPtr& v) { AssignSetting(&ticketFile_, v); }
  void SetTrustFile(const StrPtr& v) { AssignSetting(&trustFile_, v); }
  // Also makes the next command wait for its replies at once.
  void SetUser(const StrPtr& v);
  // Sets the password to send and as given, forgets the cached ticket lookup, and makes the next
  // command wait for its replies at once.
  void SetPassword(const StrPtr& v);
  // The address and user the server names for ticket lookups ("client-Crypto").
  void SetTicketLookupPort(const StrPtr& v) { AssignSetting(&login_.ticketPort, v); }
  // --- Login (services/login.cc)
  // The state the login services keep between messages.
  LoginState* Login() { return &login_; }
  // A ticket just stored for address and user becomes the password to send (the password as given
  // stays) and the cached ticket lookup.
  void UseTicket(const StrPtr& address, const StrPtr& user, const StrPtr& ticket);

  // True when the path is one of the client's own settings files (the system ignore map): file
  // services never write those as workspace files.
  bool IsSystemIgnored(const StrPtr& path);

  EnvSettings* GetEnviro() { return enviro_; }
  IgnoreRules* GetIgnore() { return ignore_.get(); }
  HandleTable* Handles() { return handles_.get(); }
  // The directories the file services create new files in during a command, closed when it ends.
  // A service that removes, renames or replaces a directory or a link clears it.
  HeldDirs* HeldDirectories() { return heldDirs_.get(); }
  RpcService* GetService() { return &service_; }

  // --- The server's protocol values
  int ServerLevel() const { return serverLevel_; }
  int FileTypeLevel() const { return xfiles_; }
  int ServerNocase() const { return nocase_; }
  int ServerUnicode() const { return unicode_; }
  // Applies the server's "protocol" reply (the "protocol" service).
  void ReadProtocolReply();

  // --- Transfer statistics, added to by the file services and sent at "release".
  void AddSent(int64_t bytes) {
    ++filesSent_;
    bytesSent_ += bytes;
  }
  void AddReceived(int64_t bytes) {
    ++filesReceived_;
    bytesReceived_ += bytes;
  }
  // The file services count a file when it is opened and its bytes as they arrive.
  void CountReceivedFile() { ++filesReceived_; }
  // Sending counts the same way: a file when it reaches its open, its bytes as they go.
  void CountSentFile() { ++filesSent_; }
  void AddSentBytes(int64_t bytes) { bytesSent_ += bytes; }
  void AddReceivedBytes(int64_t bytes) { bytesReceived_ += bytes; }
  // Stores the counters that are above 0 and invokes the statistics function when any is not 0;
  // then zeroes them. Nothing without a statistics function name.
  void SendStatistics();

  // --- Extensions (client_extensions.cc)
  // Switches the hooks on; without an installed extension layer e receives "Script/Extension
  // support not present in this build." and nothing changes.
  void EnableExtensions(Error* e);
  void DisableExtensions() { extensions_ = false; }
  bool ExtensionsEnabled() const { return extensions_; }
  // The extensions of this Client; null while no extension layer is installed.
  ClientScript* Scripts() { return script_.get(); }
  // A further ClientScript over this Client (the single-sign-on service loads its own), or null
  // without an extension layer. The caller owns it and deletes it before the Client.
  ClientScript* NewScripts();
  // Runs a command hook when extensions are on; the action is kPass otherwise. A failure or a kFail
  // answer counts one error, goes to ui's Message and answers false.
  bool RunCommandHook(const char* hook, const char* command, ClientUser* ui, bool replaceRefused,
                      int* action);

  // --- File services (services/files.cc)
  // A file object of the type for a path the server named, asked of the current user, with the
  // content character set and the path set and checked; for a UTF-8 type utf8bom (when given and
  // decimal) chooses "utf8-bom" or "utf8". Null when the path is refused: the refusal has been
  // reported through the error tail already and e is clear. The caller owns the result.
  FileSys* MakeClientFile(const StrPtr& path, uint32_t type, const StrPtr* utf8bom, Error* e);
  // 1 when the file's path may be written: not one of the client's settings files and (unless
  // skipPermitted) inside the client path or the temporary directory, by its text and, with a
  // client path set, by where the links on its way lead (the directories it lies in, and with
  // throughFinalLink the path itself, for a caller that reads through a link there). 0 with the
  // reason in e.
  int CheckFilePermitted(FileSys* file, Error* e, int skipPermitted, bool throughFinalLink = false);
  // Content matching of "client-OpenMatch" and "client-CloseMatch" (services/matching.cc): the
  // candidate set-up at open and the best-match search at close, which leaves the file's handle
  // for "client-AckMatch".
  void SetMatchCandidates(ClientFile* file, Error* e);
  void FindBestMatch(ClientFile* file, Error* e);

  // --- Workspace inspection (services/filesops.cc, reconcile.cc, matching.cc, altsync.cc)
  // The converter of a file's content to UTF-8 (direction 1) or from it (direction 0), from the
  // converter cache; null while translation is off or for UTF-8 content.
  CharSetCvt* ContentConverter(FileSys* file, int direction);
  // With a client path set, refuses a local path the server named for listing, fingerprinting or
  // renaming when it lies (by its text or through the links on its way) outside the permitted
  // paths: 0 with the reason in e. 1 without a client path.
  int CheckServerPath(const StrPtr& path, Error* e);
  // The command's reconcile state under "skipAdd"; with create, made and installed when absent
  // (null with "too many handles" in e when no slot is free). Without create, null when absent
  // and nothing reported.
  ReconcileHandle* GetReconcileHandle(bool create, Error* e);
  // "client-CheckFile" with "digest" and "digestType": the file's digest of that kind compared
  // with "digest"; replies "type" and "status" through "confirm".
  void CheckFileByDigest(Error* e);
  // The file object "client-CheckFile" examines: of the type only when the message has "digest",
  // else a text one. Null when refused (already reported).
  FileSys* MakeCheckFile(const StrPtr& path, uint32_t type, const StrPtr* utf8bom, Error* e);
  // The plain and summary scans of "client-ReconcileAdd" and the recording of one found file.
  void ScanForAdd(ReconcileScan* scan, const StrPtr& path, Error* e);
  // ScanForAdd of a directory whose status was taken (probe is any file object to reuse).
  void ScanDirectoryForAdd(ReconcileScan* scan, FileSys* probe, const StrPtr& path, Error* e);
  // Lists the file at outputPath with what the scan sends of it. statusKnown false: only a
  // directory listing said a regular file is there; when it cannot be read as one before the user
  // was asked anything, nothing is listed and false returned, for the caller to take its status.
  bool AddFoundFile(ReconcileScan* scan, FileSys* file, const StrPtr& outputPath, bool statusKnown);
  int ScanForAddSummary(ReconcileScan* scan, const StrPtr& path, bool top, bool inNew, Error* e);
  // The command's alternate-sync agent under "altSyncHandle": null when Z7ALTSYNC is "unset" (e
  // clear) or when no slot is free (e set).
  ClientAltSyncHandler* GetAltSyncHandler(Error* e);
  // The agent's answer to "checkFile" for the message being handled: 1 when it was replied (type
  // and "status" through confirm) or the agent could not be reached, 0 when the caller must check
  // the file itself.
  int AskAgentCheckFile(const StrPtr& confirm, const StrPtr& type, Error* e);
  // --- Sending files (services/sendfile.cc)
  // Sends the open file in blocks of filesys.bufsize through "write" with "handle"; each block is
  // read straight into the outgoing message. Adds the bytes to *sent and to the statistics, and to
  // md5 (when given) if feedMd5. A read error goes to e (the send must then end in "decline": what
  // went out is only part of the file); a dropped connection stops it quietly.
  void SendFilePlain(FileSys* file, MD5* md5, int64_t* sent, int64_t size, bool feedMd5,
                     const StrPtr& handle, const StrPtr& write, const StrPtr& path, Error* e);
  // Builds the chunk map of the file at path into map (an empty one), feeding md5 with the whole
  // file, and sends the map's bytes through chunkMapWrite with the chunk variables echoed. Failures
  // (a missing chunk variable, a read error) go to e.
  void SendChunkMap(const StrPtr& path, MD5* md5, int64_t size, ChunkMap* map,
                    const StrPtr& chunkMapWrite, Error* e);
  // Sends each listed chunk of the open file through chunkWrite, in list order.
  void SendFileChunked(FileSys* file, ChunkVArray* chunks, const StrPtr& path, const StrPtr& handle,
                       const StrPtr& chunkWrite, Error* e);
  // The server's chunk map of the received message ("chunkMap", or the variable assembled under
  // "chunkMapHandle", whose handle is then deleted), validated; null with the reason in e. The
  // caller owns it.
  ChunkMap* LoadServerChunkMap(Error* e);

  // --- Receiving in chunks (services/chunks.cc)
  // Answers "client-ChunkMap" for path: true when it replied through confirm itself; false with
  // the status to reply in *status (empty when the reason is in e).
  bool AnswerChunkMap(const StrPtr& path, const StrPtr& index, const StrPtr& confirm,
                      ChunkMap* server, StrBuf* status, Error* e);
  // The command's delta-transfer statistics, made and installed on first use; null with e set
  // when the handle table is full.
  CDCStats* GetCDCStats(Error* e);
  // The command's kept temporary files; made only when make is true (null otherwise when none).
  ClientTempFiles* GetClientTempFiles(bool make, Error* e);
  // The budget of the chunks kept ahead of their turn (chunkstate.h): the Client's own, or the one
  // it shares. Never null.
  const std::shared_ptr<KeptAheadBudget>& KeptAhead() const { return keptAhead_; }
  // Counts the chunks this connection keeps ahead against parent's budget: for an extra connection
  // of parent's parallel transfer, before it runs its command. parent's thread may be waiting for
  // the transfer meanwhile.
  void ShareKeptAhead(const Client& parent) { keptAhead_ = parent.keptAhead_; }

  // The sync time that client-Ack reports.
  int64_t SyncTime() const { return syncTime_; }
  void SetSyncTime(int64_t t) { syncTime_ = t; }

  // --- Received files finished off the receiving thread (services/files_deferred.cc)
  // The workers and the ordered queue of what the file services deferred: made on first use, only
  // while a command's replies are dispatched (null otherwise: every file is then written here).
  FileWorkers* Workers();
  // The file whose content is being kept for a worker, between its open and its close; null when
  // none.
  ClientFile* HeldFile() const { return heldFile_; }
  void SetHeldFile(ClientFile* file) { heldFile_ = file; }
  // Finishes every deferred item in order (waiting for the workers) and writes a held file's kept
  // content here, after which that file is written as it arrives. live: see FileWorkers::Item.
  void SettleFiles(bool live);
  // client-Ack while deferred items are pending: queues the answer behind them (true); false when
  // nothing is pending and the caller answers at once.
  bool DeferAck(const StrPtr& confirm, const StrPtr* decline, const StrPtr* handle);
  // InvokeConfirm for a message received earlier, echoing the variables kept from it.
  void InvokeConfirmEchoing(const char* function, StrDict* received);

 private:
  // Stores the per-command variables, in their order.
  void StorePerCommandVars();
  // Drops what the server's messages built for the command that ended: its handles, the tagged
  // records gathered and the memory of the reused record.
  void EndCommandState();
  void ReportProgrammingError(ClientUser* ui, const char* what);
  // Switches translation off: views back to the Client, converters deleted, character sets 0.
  void TransOff();
  // Closes a connection whose stream can no longer be trusted and records why in the receive
  // error, so every later command reports it until the next Init.
  void DropConnection();
  void RunDiscover(Error* e);
  static std::unique_ptr<ExtensionHost> MakeExtensionHost(Client* client);
  // The system ignore map's entries (client_settings.cc).
  void BuildSystemIgnore();
  void InsertDefaultIgnores(MapEntryTable* map);

  RpcService service_;
  std::unique_ptr<NetEndPoint> nextEndpoint_;
  std::unique_ptr<HandleTable> handles_;
  std::unique_ptr<HeldDirs> heldDirs_;
  std::unique_ptr<FileWorkers> workers_;
  ClientFile* heldFile_ = nullptr;
  static std::shared_ptr<KeptAheadBudget> MakeKeptAheadBudget();
  std::shared_ptr<KeptAheadBudget> keptAhead_ = MakeKeptAheadBudget();
  // Set while DispatchToEnd runs: only then may file work be deferred.
  bool deferFiles_ = false;

  // Translation.
  StrDict* outputView_;
  StrDict* fnameView_;
  TransDict* outputTrans_ = nullptr;
  TransDict* fnameTrans_ = nullptr;
  CharSetCvt* dialogFromUtf8_ = nullptr;
  CharSetCvt* dialogFromUtf8Reverse_ = nullptr;
  std::unique_ptr<ConverterCache> converters_;
  Error transError_;
  bool charsetUnresolved_ = true;
  int contentCharset_ = 0;
  int outputCharset_ = 0;
  bool translating_ = false;
  // The console's character set, asked once per connection; kUnknownCharset until then.
  static constexpr int kUnknownCharset = -1000;
  int consoleCharset_ = kUnknownCharset;

  // Partial tagged output (the output services).
  std::unique_ptr<RecordDict> partial_;
  std::unique_ptr<RecordDict> statRecord_;
  int64_t declaredVarBytes_ = 0;

  // The server's protocol reply.
  int serverLevel_ = 0;
  int xfiles_ = -1;
  int nocase_ = 0;
  int security_ = 0;
  int unicode_ = 0;
  int extensionsEnabled_ = 0;
  StrBuf statsFunc_;
  StrBuf protocolAnswer_;

  int32_t filesSent_ = 0;
  int32_t filesReceived_ = 0;
  int64_t bytesSent_ = 0;
  int64_t bytesReceived_ = 0;

  // The ring of outstanding commands.
  ClientUser* ring_[kRingSize] = {};
  int oldest_ = 0;
  int next_ = 0;
  bool outstandingAllowed_ = false;
  bool trustChecked_ = false;
  bool firstCommandSent_ = false;
  std::unique_ptr<ClientUserNULL> quiet_;

  int errors_ = 0;
  int64_t syncTime_ = 0;
  bool final_ = false;
  bool initialized_ = false;
  bool extensions_ = false;
  // Set by "release" for the dispatch that is running.
  bool released_ = false;
  bool dropRequested_ = false;
  // The connection was dropped because its stream could no longer be trusted; commands report
  // that the client is not connected until the next Init.
  bool dropped_ = false;

  // Settings.
  StrBuf charset_, locale_, client_, clientPath_, tempDir_, cwd_, host_, os_, prog_, version_,
      port_, user_, password_, passwordAsGiven_, language_, ticketFile_, trustFile_, loginSso_,
      zeroSync_, altSync_, ignoreFile_, charsetVar_, initRoot_;
  LoginState login_;
  StrBuf lookupName_;

  StrArray args_;
  EnvSettings* enviro_;
  bool ownEnviro_ = false;
  bool cwdExplicit_ = false;
  std::unique_ptr<IgnoreRules> ignore_;
  std::unique_ptr<MapEntryTable> systemIgnore_;
  uint64_t systemIgnoreGeneration_ = 0;
  // The fixed text each system-ignore pattern ends in, ASCII letters lowered: a path that ends in
  // none of them (compared without case) matches no pattern, which most paths settle that way.
  // Unusable when a pattern ends in a wildcard.
  std::vector<std::string> systemIgnoreTails_;
  bool systemIgnoreTailsUsable_ = false;
  // GetClientPath's empty answer and what it was made of: the settings it read (entries of
  // enviro_, valid while its generation stands), the case mode they were found under and the server
  // level's side of 38. Checked against their current state at every call, never trusted alone.
  struct EmptyClientPath {
    bool known = false;
    EnvSettings* enviro = nullptr;
    uint64_t generation = 0;
    int caseMode = 0;
    bool initRootRead = false;
    const EnvSetting* clientPathSetting = nullptr;
    const EnvSetting* initRootSetting = nullptr;
  };
  EmptyClientPath emptyClientPath_;
  bool EmptyClientPathStands() const;
  // The extensions read the Client through the host view; both go before the settings.
  std::unique_ptr<ExtensionHost> extHost_;
  std::unique_ptr<ClientScript> script_;
};
