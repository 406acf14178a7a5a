// The process-wide table of tunables: named numeric and text knobs that set limits, buffer sizes,
// time-outs, protocol behaviour and the per-area debug levels, set from "name=value,..." lists.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "support/strbuf.h"

class Error;

// The debug areas are the first 47 numeric tunables. A trace statement of an area runs only when
// TunableTable::Value(area) reaches the statement's own threshold.
enum DebugArea : int {
  kDebugDb = 0,
  kDebugDiff = 1,
  kDebugDm = 2,
  kDebugDmc = 3,
  kDebugFtp = 4,
  kDebugHandle = 5,
  kDebugLbr = 6,
  kDebugMap = 7,
  kDebugNet = 8,
  kDebugOptions = 9,
  kDebugPeek = 10,
  kDebugRcs = 11,
  kDebugRecords = 12,
  kDebugRpc = 13,
  kDebugServer = 14,
  kDebugSpec = 15,
  kDebugTrack = 16,
  kDebugOb = 17,
  kDebugViewgen = 18,
  kDebugRpl = 19,
  kDebugSsl = 20,
  kDebugTime = 21,
  kDebugCluster = 22,
  kDebugZk = 23,
  kDebugLdap = 24,
  kDebugDvcs = 25,
  kDebugGraph = 26,
  kDebugZolen = 27,
  kDebugFovr = 28,
  kDebugScript = 29,
  kDebugStg = 30,
  kDebugThread = 31,
  kDebugExts = 32,
  kDebugProtect = 33,
  kDebugHeartbeat = 34,
  kDebugShelve = 35,
  kDebugSqw = 36,
  kDebugStm = 37,
  kDebugPcheck = 38,
  kDebugTopology = 39,
  kDebugResource = 40,
  kDebugS3 = 41,
  kDebugSuptool = 42,
  kDebugElog = 43,
  kDebugDltxfer = 44,
  kDebugPerf = 45,
  kDebugWebserver = 46,
};
inline constexpr int kDebugAreaCount = 47;

// Indexes of the numeric tunables after the debug areas. The last three slots (441-443) are
// reserved: they have no name, so no list can set them.
enum TunableIndex : int {
  kTuneClusterJournalShared = 47,
  kTuneDbCheckpointBufsize = 48,
  kTuneDbCheckpointThreads = 49,
  kTuneDbCheckpointWorklevel = 50,
  kTuneDbCheckpointReqlevel = 51,
  kTuneDbCheckpointNumfiles = 52,
  kTuneDbExperimentalLogging = 53,
  kTuneDbInternalRepair = 54,
  kTuneDbIsalive = 55,
  kTuneDbJnlackShared = 56,
  kTuneDbJournalrotateWarnthresh = 57,
  kTuneDbMonitorAddthresh = 58,
  kTuneDbMonitorInterval = 59,
  kTuneDbMonitorMinruntime = 60,
  kTuneDbMonitorTermAllow = 61,
  kTuneDbMonitorShared = 62,
  kTuneDbPageMigrate = 63,
  kTuneDbPartitionDropondelete = 64,
  kTuneDbPartitionVerify = 65,
  kTuneDbPeeking = 66,
  kTuneDbPeekingUsemaxlock = 67,
  kTuneDbReorgDisable = 68,
  kTuneDbReorgMisorder = 69,
  kTuneDbReorgOccup = 70,
  kTuneDbRtIo = 71,
  kTuneDbTrylock = 72,
  kTuneDbarrayPutcheck = 73,
  kTuneDbarrayReserve = 74,
  kTuneDbjournalBufsize = 75,
  kTuneDbjournalWordsize = 76,
  kTuneDbopenCache = 77,
  kTuneDbopenCacheWide = 78,
  kTuneDbopenFreepct = 79,
  kTuneDbopenMismatchDelay = 80,
  kTuneDbopenNofsync = 81,
  kTuneDbopenPagesize = 82,
  kTuneDbopenRetry = 83,
  kTuneDiffBinaryRcs = 84,
  kTuneDiffSlimit1 = 85,
  kTuneDiffSlimit2 = 86,
  kTuneDiffSthresh = 87,
  kTuneDmAltsyncEnforce = 88,
  kTuneDmAnnotateMaxsize = 89,
  kTuneDmBatchDomains = 90,
  kTuneDmBatchNet = 91,
  kTuneDmChangeRestrictPending = 92,
  kTuneDmChangeSkipkeyed = 93,
  kTuneDmChangesThresh1 = 94,
  kTuneDmChangesThresh2 = 95,
  kTuneDmChangeviewOpenable = 96,
  kTuneDmClientInitroot = 97,
  kTuneDmClientLimitprotects = 98,
  kTuneDmConfigureCommentMandatory = 99,
  kTuneDmCopyAttributes = 100,
  kTuneDmCopyMovewarn = 101,
  kTuneDmDomainAccessupdate = 102,
  kTuneDmDomainAccessforce = 103,
  kTuneDmDvcsAllowcasemismatch = 104,
  kTuneDmFetchPreservechangenumbers = 105,
  kTuneDmFlushforce = 106,
  kTuneDmFlushtry = 107,
  kTuneDmFstatOutputthreshold = 108,
  kTuneDmFstatMaxcontent = 109,
  kTuneDmGraphEnabled = 110,
  kTuneDmGrepMaxlinelength = 111,
  kTuneDmGrepMaxrevs = 112,
  kTuneDmGrepMaxcontext = 113,
  kTuneDmHavePreload = 114,
  kTuneDmInfoHide = 115,
  kTuneDmIntegEngine = 116,
  kTuneDmIntegMaxact = 117,
  kTuneDmIntegMaxbranch = 118,
  kTuneDmIntegMultiplestreams = 119,
  kTuneDmIntegStreamAllowdepotfilespec = 120,
  kTuneDmIntegStreamspec = 121,
  kTuneDmIntegTweaks = 122,
  kTuneDmIntegUndo = 123,
  kTuneDmIsalive = 124,
  kTuneDmKeysHide = 125,
  kTuneDmLabelsSearchAutoreload = 126,
  kTuneDmLockBatch = 127,
  kTuneDmLocksExclBatchNet = 128,
  kTuneDmLocksGlobalBatchNet = 129,
  kTuneDmLocksGlobalResultBatchNet = 130,
  kTuneDmMaxkey = 131,
  kTuneDmObliterateSkiphave = 132,
  kTuneDmObliterateSkiplabel = 133,
  kTuneDmOpenShowGloballocks = 134,
  kTuneDmPasswordMinlength = 135,
  kTuneDmPopulateSkipkeyed = 136,
  kTuneDmProtectsAllowAdmin = 137,
  kTuneDmProtectsExclusioncheck = 138,
  kTuneDmProtectsHide = 139,
  kTuneDmProtectsStreamspec = 140,
  kTuneDmProxyProtects = 141,
  kTuneDmQuickClients = 142,
  kTuneDmQuickDomains = 143,
  kTuneDmQuickHave = 144,
  kTuneDmQuickInteg = 145,
  kTuneDmQuickResolve = 146,
  kTuneDmQuickRev = 147,
  kTuneDmQuickWorking = 148,
  kTuneDmRenameuserScanthresh = 149,
  kTuneDmReopenBatch = 150,
  kTuneDmRepoNoautocreate = 151,
  kTuneDmRepoUnpack = 152,
  kTuneDmResolveAttrib = 153,
  kTuneDmResolveIgnoredeleted = 154,
  kTuneDmRevScanThresh = 155,
  kTuneDmRevcxThresh1 = 156,
  kTuneDmRevcxThresh2 = 157,
  kTuneDmRevertBatch = 158,
  kTuneDmRotatelogwithjnl = 159,
  kTuneDmShelveAccessupdate = 160,
  kTuneDmShelveMaxfiles = 161,
  kTuneDmShelveMaxsize = 162,
  kTuneDmShelvePromote = 163,
  kTuneDmStatusMatchlines = 164,
  kTuneDmStatusMatchsize = 165,
  kTuneDmStreamParentview = 166,
  kTuneDmStreamComponents = 167,
  kTuneDmStreamSparseBranchmax = 168,
  kTuneDmSyncStreamchange = 169,
  kTuneDmSubprotectsGrantAdmin = 170,
  kTuneDmTopologyLastseenupdate = 171,
  kTuneDmUserAccessupdate = 172,
  kTuneDmUserAccessforce = 173,
  kTuneDmUserAccessmode = 174,
  kTuneDmUserAllowselfupdate = 175,
  kTuneDmUserAutoprotections = 176,
  kTuneDmUserHideinvalid = 177,
  kTuneDmUserInsecurelogin = 178,
  kTuneDmUserLoginattempts = 179,
  kTuneDmUserNoautocreate = 180,
  kTuneDmUserNumeric = 181,
  kTuneDmUserResetpassword = 182,
  kTuneDmUserSetinitialpasswd = 183,
  kTuneFilesysAtomicRename = 184,
  kTuneFilesysBinaryscan = 185,
  kTuneFilesysBufsize = 186,
  kTuneFilesysCachehint = 187,
  kTuneFilesysChecklinks = 188,
  kTuneFilesysDetectunicode = 189,
  kTuneFilesysDetectutf8 = 190,
  kTuneFilesysLockdelay = 191,
  kTuneFilesysLocktimeout = 192,
  kTuneFilesysLocktry = 193,
  kTuneFilesysMaketmp = 194,
  kTuneFilesysMaxmap = 195,
  kTuneFilesysMaxsymlink = 196,
  kTuneFilesysMaxtmp = 197,
  kTuneFilesysRestrictsymlinks = 198,
  kTuneFilesysUtf8bom = 199,
  kTuneFilesysExtendlowmark = 200,
  kTuneFilesysWindowsLfn = 201,
  kTuneFilesysClientNullsync = 202,
  kTuneIndexDomainOwner = 203,
  kTuneLbrAutocompress = 204,
  kTuneLbrBufsize = 205,
  kTuneLbrFabricate = 206,
  kTuneLbrProxyCase = 207,
  kTuneLbrRcsExistcheck = 208,
  kTuneLbrRcsMaxlen = 209,
  kTuneLbrReplicaNotransfer = 210,
  kTuneLbrRetryMax = 211,
  kTuneLbrStatInterval = 212,
  kTuneLbrS3Uploadretries = 213,
  kTuneLbrS3Multipart = 214,
  kTuneLbrS3Multipartsz = 215,
  kTuneLbrVerifyIn = 216,
  kTuneLbrVerifyOut = 217,
  kTuneLbrVerifyScriptOut = 218,
  kTuneLbrStorageDelay = 219,
  kTuneLbrStorageAllowsymlink = 220,
  kTuneLbrStorageSkipkeyed = 221,
  kTuneLbrStorageThreads = 222,
  kTuneLbrRcsLocking = 223,
  kTuneLbrUnloaddepotCompress = 224,
  kTuneLogCmdgrpMaxlength = 225,
  kTuneLogOriginhost = 226,
  kTuneMapJoinmax1 = 227,
  kTuneMapJoinmax2 = 228,
  kTuneMapLimitMaxlookback = 229,
  kTuneMapMaxwild = 230,
  kTuneMapOverlayLegacy = 231,
  kTuneMergeDlEndeol = 232,
  kTuneNetAutotune = 233,
  kTuneNetBufsize = 234,
  kTuneNetDeltaRplMinsize = 235,
  kTuneNetDeltaRplThreshold = 236,
  kTuneNetDeltaTransferMinsize = 237,
  kTuneNetDeltaTransferThreshold = 238,
  kTuneNetKeepaliveDisable = 239,
  kTuneNetKeepaliveIdle = 240,
  kTuneNetKeepaliveInterval = 241,
  kTuneNetKeepaliveCount = 242,
  kTuneNetHeartbeatInterval = 243,
  kTuneNetHeartbeatWait = 244,
  kTuneNetHeartbeatMissingInterval = 245,
  kTuneNetHeartbeatMissingWait = 246,
  kTuneNetHeartbeatMissingCount = 247,
  kTuneNetMaxfaultpub = 248,
  kTuneNetMaxclosewait = 249,
  kTuneNetMaxwait = 250,
  kTuneNetNagle = 251,
  kTuneNetParallelMax = 252,
  kTuneNetParallelThreads = 253,
  kTuneNetParallelBatch = 254,
  kTuneNetParallelBatchsize = 255,
  kTuneNetParallelCheckalive = 256,
  kTuneNetParallelMin = 257,
  kTuneNetParallelMinsize = 258,
  kTuneNetParallelShelveThreads = 259,
  kTuneNetParallelShelveBatch = 260,
  kTuneNetParallelShelveMin = 261,
  kTuneNetParallelSubmitThreads = 262,
  kTuneNetParallelSubmitBatch = 263,
  kTuneNetParallelSubmitMin = 264,
  kTuneNetParallelSyncSvrthreads = 265,
  kTuneNetQuickack = 266,
  kTuneNetRcvbuflowmark = 267,
  kTuneNetRcvbufmaxsize = 268,
  kTuneNetRcvbufsize = 269,
  kTuneNetReuseport = 270,
  kTuneNetRfc3484 = 271,
  kTuneNetSendlimit = 272,
  kTuneNetTcpsize = 273,
  kTuneNetBacklog = 274,
  kTuneNetX3Minsize = 275,
  kTuneProxyDeliverFix = 276,
  kTuneProxyMonitorInterval = 277,
  kTuneProxyMonitorLevel = 278,
  kTuneProxyClearcachethresh = 279,
  kTuneProxySuppresswarnings = 280,
  kTuneRcsMaxinsert = 281,
  kTuneRcsNofsync = 282,
  kTuneRmtAllowRemoteuser = 283,
  kTuneRmtEnforceServiceusertype = 284,
  kTuneRpcDelay = 285,
  kTuneRpcDurablewait = 286,
  kTuneRpcHimark = 287,
  kTuneRpcLowmark = 288,
  kTuneRpcIpaddrMismatch = 289,
  kTuneRplArchiveGraph = 290,
  kTuneRplAwaitjnlCount = 291,
  kTuneRplAwaitjnlInterval = 292,
  kTuneRplBufferRelease = 293,
  kTuneRplChecksumAuto = 294,
  kTuneRplChecksumChange = 295,
  kTuneRplChecksumTable = 296,
  kTuneRplCompress = 297,
  kTuneRplCounterHook = 298,
  kTuneRplDeferredSends = 299,
  kTuneRplFilterExpand = 300,
  kTuneRplFilterExpandBatch = 301,
  kTuneRplFilterExpandThreads = 302,
  kTuneRplFilterRestrict = 303,
  kTuneRplFilterRestrictBatch = 304,
  kTuneRplFilterRestrictThreads = 305,
  kTuneRplJnlBatchSize = 306,
  kTuneRplJnlwaitAdjust = 307,
  kTuneRplJnlwaitInterval = 308,
  kTuneRplJnlwaitMax = 309,
  kTuneRplJournalAck = 310,
  kTuneRplJournalAckMin = 311,
  kTuneRplJournalcopyLocation = 312,
  kTuneRplLabelsGlobal = 313,
  kTuneRplReplayUserrp = 314,
  kTuneRplTrackBehind = 315,
  kTuneRplTrackBehindInterval = 316,
  kTuneRplVerifyCache = 317,
  kTuneRplVerifyShared = 318,
  kTuneRplPullArchivedepots = 319,
  kTuneRplForwardAll = 320,
  kTuneRplForwardLogin = 321,
  kTuneRplPullPosition = 322,
  kTuneRplPullReload = 323,
  kTuneRplSubmitNocopy = 324,
  kTuneRunClientextsAllow = 325,
  kTuneRunMoveAllow = 326,
  kTuneRunObliterateAllow = 327,
  kTuneRunPruneAllow = 328,
  kTuneRunRenameclientAllow = 329,
  kTuneRunUnzipUserAllow = 330,
  kTuneRunUsersAuthorize = 331,
  kTuneServerCommandlimits = 332,
  kTuneServerCtrlcFilecleanup = 333,
  kTuneServerExtensionsAllowAdmin = 334,
  kTuneServerExtensionsAllowUnsigned = 335,
  kTuneServerFilecharset = 336,
  kTuneServerLocksArchive = 337,
  kTuneServerLocksSync = 338,
  kTuneServerLocksGlobal = 339,
  kTuneServerAllowfetch = 340,
  kTuneServerAllowpush = 341,
  kTuneServerAllowremotelocking = 342,
  kTuneServerAllowrewrite = 343,
  kTuneServerGlobalClientViews = 344,
  kTuneServerOomAdjScore = 345,
  kTuneServerMaxcommands = 346,
  kTuneServerMaxcommandsAllow = 347,
  kTuneFiletypeBypasslock = 348,
  kTuneFiletypeMaxtextsize = 349,
  kTuneSpecHashbuckets = 350,
  kTuneSpecCustom = 351,
  kTuneStreamviewDotsLow = 352,
  kTuneStreamviewSortRemap = 353,
  kTuneSubmitCollisionCheck = 354,
  kTuneSubmitForcenoretransfer = 355,
  kTuneSubmitNoretransfer = 356,
  kTuneSubmitAllowbgtransfer = 357,
  kTuneSubmitAutobgtransfer = 358,
  kTuneSubmitUnlocklocked = 359,
  kTuneSubmitStoragefields = 360,
  kTuneTraitStoragedepotMin = 361,
  kTuneSwitchStreamUnrelated = 362,
  kTunePushUnlocklocked = 363,
  kTuneSysMemoryPoolfree = 364,
  kTuneSysMemoryProcfree = 365,
  kTuneSysMemoryPoolgrowinc = 366,
  kTuneSysMemoryProcgrowinc = 367,
  kTuneSysMemorySubpools = 368,
  kTuneSysMemoryLimit = 369,
  kTuneSysMemoryDebug = 370,
  kTuneSysMemoryMiShowerrors = 371,
  kTuneSysMemoryMiShowstats = 372,
  kTuneSysMemoryMiVerbose = 373,
  kTuneSysMemoryMiEagercommit = 374,
  kTuneSysMemoryMiArenaeagercommit = 375,
  kTuneSysMemoryMiPurgedecommits = 376,
  kTuneSysMemoryMiAllowlargeospages = 377,
  kTuneSysMemoryMiReservehugeospages = 378,
  kTuneSysMemoryMiReservehugeospagesat = 379,
  kTuneSysMemoryMiReserveosmemory = 380,
  kTuneSysMemoryMiDeprecatedsegmentcache = 381,
  kTuneSysMemoryMiDeprecatedpagereset = 382,
  kTuneSysMemoryMiAbandonedpagepurge = 383,
  kTuneSysMemoryMiDeprecatedsegmentreset = 384,
  kTuneSysMemoryMiEagercommitdelay = 385,
  kTuneSysMemoryMiPurgedelay = 386,
  kTuneSysMemoryMiUsenumanodes = 387,
  kTuneSysMemoryMiLimitosalloc = 388,
  kTuneSysMemoryMiOstag = 389,
  kTuneSysMemoryMiMaxerrors = 390,
  kTuneSysMemoryMiMaxwarnings = 391,
  kTuneSysMemoryMiMaxsegmentreclaim = 392,
  kTuneSysMemoryMiDestroyonexit = 393,
  kTuneSysMemoryMiArenareserve = 394,
  kTuneSysMemoryMiArenapurgemult = 395,
  kTuneSysMemoryMiPurgeextenddelay = 396,
  kTuneSysMemoryStacksize = 397,
  kTuneSysPressureMaxPauseTime = 398,
  kTuneSysPressureMaxPaused = 399,
  kTuneSysPressureMemHigh = 400,
  kTuneSysPressureMemHighDuration = 401,
  kTuneSysPressureMemMedium = 402,
  kTuneSysPressureMemMediumDuration = 403,
  kTuneSysPressureOsCpuHigh = 404,
  kTuneSysPressureOsCpuHighDuration = 405,
  kTuneSysPressureOsMemHigh = 406,
  kTuneSysPressureOsMemHighDuration = 407,
  kTuneSysPressureOsMemMedium = 408,
  kTuneSysPressureOsMemMediumDuration = 409,
  kTuneSysRenameMax = 410,
  kTuneSysRenameWait = 411,
  kTuneSysThreadingGroups = 412,
  kTuneSysTypesAllow64 = 413,
  kTuneSysTypesTextStorageBehavior = 414,
  kTuneCmdMemoryPoolfree = 415,
  kTuneCmdMemoryProcfree = 416,
  kTuneCmdMemoryLimit = 417,
  kTuneCmdMemoryFlushpool = 418,
  kTuneCmdMemoryListpools = 419,
  kTuneCmdMemoryChkpt = 420,
  kTuneSslSecondarySuite = 421,
  kTuneSslClientTimeout = 422,
  kTuneSslClientTlsVersionMin = 423,
  kTuneSslClientTlsVersionMax = 424,
  kTuneSslClientTrustName = 425,
  kTuneSslClientCertValidate = 426,
  kTuneSslTlsVersionMin = 427,
  kTuneSslTlsVersionMax = 428,
  kTuneSslEnableEtm = 429,
  kTuneSslHandshakeBlocking = 430,
  kTuneTriggersIo = 431,
  kTuneIstatMimicIchanges = 432,
  kTuneInfoZ7authUsercheck = 433,
  kTuneAuthAutologinprompt = 434,
  kTuneAuth2faPersist = 435,
  kTuneAuthTicketsNounlocked = 436,
  kTuneAuthSsoAllowPasswd = 437,
  kTuneAuthSsoNonldap = 438,
  kTuneZlibCompressionLevel = 439,
  kTuneZlibDisableOptim = 440,
};
inline constexpr int kNumericTunableCount = 444;  // indexes 0-443; 444 belongs to no tunable

// Indexes of the text tunables.
enum StringTunableIndex : int {
  kTuneLbrScanIgnorePattern = 445,
  kTuneSecurityDigest = 446,
  kTuneSslClientCaPath = 447,
  kTuneSslClientCipherList = 448,
  kTuneSslClientCipherSuites = 449,
  kTuneSslCipherList = 450,
  kTuneSslCipherSuites = 451,
  kTuneSslKeylogFile = 452,
  kTuneS3ErrorRetry = 453,
  kTuneS3CredentialerrorRetry = 454,
};
inline constexpr int kStringTunableFirst = 445;
inline constexpr int kStringTunableCount = 10;

// A built-in numeric row. Parsed values are clamped to [minimum, maximum] and rounded up to the
// granularity (a power of two); a K suffix multiplies by the unit, an M suffix by its square.
struct TunableDef {
  const char* name;  // null for a reserved slot
  int32_t value;     // the built-in default
  int32_t minimum;
  int32_t maximum;
  int32_t granularity;
  int32_t unit;  // 1, 1000 or 1024
};

// A built-in text row.
struct StringTunableDef {
  const char* name;
  const char* value;    // the default text, or null
  const char* allowed;  // the values the tunable documents, or null; nothing checks them
};

extern const TunableDef kTunableDefs[kNumericTunableCount];
extern const StringTunableDef kStringTunableDefs[kStringTunableCount];

// One item of a tunable list: the name runs to the first '=' of the item, the value from there to
// the item's end. An item without '=' is a name alone (has_value false, value empty).
struct TunableItem {
  StrPtr name;
  StrPtr value;
  bool has_value;
};

// Calls visit(const TunableItem&) for every comma-separated item of the text, empty items included
// except after a trailing comma, exactly as SetList reads them. Reads only inside the text.
template <typename Visit>
void ForEachTunableItem(const StrPtr& text, Visit&& visit) {
  const char* p = text.Text();
  const char* end = p + text.Length();
  while (p < end) {
    const char* item_end =
        static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
    if (!item_end) item_end = end;
    const char* eq =
        static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(item_end - p)));
    TunableItem item{StrPtr(p, static_cast<uint32_t>((eq ? eq : item_end) - p)), StrPtr(),
                     eq != nullptr};
    if (eq) item.value = StrPtr(eq + 1, static_cast<uint32_t>(item_end - eq - 1));
    visit(item);
    p = item_end + 1;
  }
}

// One table of tunable values. The process has one (TunableTable below); tests make their own so
// that setting a value there leaves the process-wide one alone.
//
// Threads: no lock guards the numbers. Each numeric value is one 32-bit word, written and read
// whole, so a reader on another thread sees the old or the new value. The text tunables are
// guarded by a mutex of their own, so GetString never sees a text being replaced.
class TunableStore {
 public:
  // A table holding the built-in values, nothing set.
  constexpr TunableStore() {
    for (int i = 0; i < kNumericTunableCount; ++i) {
      slots_[i].value = kTunableDefs[i].value;
      slots_[i].before_first_set = kTunableDefs[i].value;
    }
  }
  ~TunableStore();
  TunableStore(const TunableStore&) = delete;
  TunableStore& operator=(const TunableStore&) = delete;

  // Index 0-443 of a numeric tunable, 445-454 of a text tunable, -1 when unknown. Exact,
  // case-sensitive; numeric rows first.
  int Lookup(const StrPtr& name) const;
  // 1 numeric, 2 text, 0 unknown.
  int IsKnown(const StrPtr& name) const;

  // The effective value of a numeric tunable. For a debug area the calling thread's override wins
  // when it is higher. 0 for an index outside 0-443.
  inline int32_t Value(int index) const;
  // The stored value without the per-thread override; 0 for an index outside 0-443.
  int32_t StoredValue(int index) const;
  // The value a numeric tunable held when it was first set by a list; its built-in value while it
  // has never been set.
  int32_t ValueBeforeFirstSet(int index) const;
  // The set flag: 1 once the list parser has set the tunable (numeric or text), else 0; 0 for an
  // index that names no tunable.
  int RawValue(int index) const;
  // A text tunable's set text when set, else its default, else empty; empty for any other index.
  StrBuf GetString(int index) const;

  // Applies a comma-separated list of name=value items. Unknown names are skipped, numbers are
  // read as far as they go, then clamped and rounded; nothing is reported. Every item applied
  // switches standard output to unbuffered mode.
  void SetList(const StrPtr& text);
  // SetList when the text holds an '='; otherwise the text's integer becomes the level of every
  // debug area (unclamped, set flags untouched).
  void Set(const StrPtr& text);

  // Checks a list before it is applied, for callers that want to refuse a mistyped list rather than
  // have SetList skip parts of it silently. Every item must name a known tunable and carry '='; a
  // numeric tunable's value must be an optional '-', at least one digit and optionally K and then M
  // (either case) with nothing after. Empty items pass. The first bad item sets one message in e
  // (MsgTunable::Unknown, NoValue or NotNumber) and the rest are not looked at; true when the list
  // is good.
  static bool CheckList(const StrPtr& text, Error* e);

  // The value SetList would store for the value text of numeric tunable `index` (0-443): sign,
  // digits, K/M suffixes, clamping and granularity. Saturates instead of wrapping on overflow.
  static int32_t ParseValue(int index, const StrPtr& value);

 private:
  // Plain words so the table can be built at compile time; every access goes through
  // std::atomic_ref, so a reader on another thread sees a whole old or new value.
  struct Slot {
    int32_t set = 0;
    int32_t value = 0;
    int32_t before_first_set = 0;
  };

  void SetNumeric(int index, const StrPtr& value);
  void SetString(int index, const StrPtr& value);

  Slot slots_[kNumericTunableCount];
  mutable std::mutex strings_mu_;
  // Owned copies of the set texts (new[]), null until set; guarded by strings_mu_.
  char* string_text_[kStringTunableCount] = {};
  uint32_t string_length_[kStringTunableCount] = {};
  // Set flags of the text tunables; read without the mutex by RawValue.
  std::atomic<int32_t> string_set_[kStringTunableCount] = {};
};

namespace tunables_internal {

// The calling thread's debug-level overrides, -1 for none; only TunableTable writes them.
extern constinit thread_local int32_t t_debug_overrides[kDebugAreaCount];

// Holds the process-wide table and never destroys it, so code running during exit can still read
// it.
union ProcessTunables {
  constexpr ProcessTunables() : store() {}
  ~ProcessTunables() {}
  TunableStore store;
};
extern constinit ProcessTunables process_tunables;

}  // namespace tunables_internal

// Inline so that a read with a constant index compiles to one load (and, for a debug area, one
// more from the thread's own block).
int32_t TunableStore::Value(int index) const {
  if (index < 0 || index >= kNumericTunableCount) return 0;
  int32_t value = std::atomic_ref<int32_t>(const_cast<int32_t&>(slots_[index].value))
                      .load(std::memory_order_relaxed);
  if (index < kDebugAreaCount) {
    int32_t mine = tunables_internal::t_debug_overrides[index];
    if (mine != -1 && value < mine) return mine;
  }
  return value;
}

// The process-wide table. Every operation works on the one table every subsystem reads; it is
// initialised before any other code runs, so it may be read from static constructors.
class TunableTable {
 public:
  static TunableStore& Process() { return tunables_internal::process_tunables.store; }

  static int Lookup(const StrPtr& name) { return Process().Lookup(name); }
  static int IsKnown(const StrPtr& name) { return Process().IsKnown(name); }
  static int32_t Value(int index) { return Process().Value(index); }
  static int RawValue(int index) { return Process().RawValue(index); }
  static StrBuf GetString(int index) { return Process().GetString(index); }
  static void SetList(const StrPtr& text) { Process().SetList(text); }
  static void Set(const StrPtr& text) { Process().Set(text); }
  static bool CheckList(const StrPtr& text, Error* e) { return TunableStore::CheckList(text, e); }

  // The calling thread's override of a debug area's level; -1 means none. An override only ever
  // raises the level the thread sees. Out-of-range areas are ignored (and read as -1).
  static int32_t ThreadOverride(int area);
  static void SetThreadOverride(int area, int32_t level);
};

// The effective level of a debug area for the calling thread: the test every trace statement
// makes before it formats anything.
inline int32_t DebugLevel(DebugArea area) { return TunableTable::Value(area); }
