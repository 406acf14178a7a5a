// The built-in tunable rows and the list parser that sets them.
#include "support/tunables.h"

#include <cstdio>
#include <cstring>

#include "support/error.h"
#include "support/messages/msgtunable.h"

namespace {

constexpr int32_t kMax = 2147483647;

}  // namespace

// Rows in index order: the 47 debug areas, then the other numeric tunables grouped by the first
// part of their names, then three reserved slots. Rows this client never reads (server, database
// and replication knobs) carry a neutral range: default 0, 0 to kMax, K meaning 1000 (1024 for
// sizes).
constexpr TunableDef kTunableDefs[kNumericTunableCount] = {
    {"db", 0, 0, 10, 1, 1},
    {"diff", 0, 0, 10, 1, 1},
    {"dm", 0, 0, 10, 1, 1},
    {"dmc", 0, 0, 10, 1, 1},
    {"ftp", 0, 0, 10, 1, 1},
    {"handle", 0, 0, 10, 1, 1},
    {"lbr", 0, 0, 10, 1, 1},
    {"map", 0, 0, 10, 1, 1},
    {"net", 0, 0, 10, 1, 1},
    {"options", 0, 0, 10, 1, 1},
    {"peek", 0, 0, 10, 1, 1},
    {"rcs", 0, 0, 10, 1, 1},
    {"records", 0, 0, 10, 1, 1},
    {"rpc", 0, 0, 10, 1, 1},
    {"server", 0, 0, 10, 1, 1},
    {"spec", 0, 0, 10, 1, 1},
    {"track", -1, -1, 10, 1, 1},
    {"ob", 0, 0, 10, 1, 1},
    {"viewgen", 0, 0, 10, 1, 1},
    {"rpl", 0, 0, 10, 1, 1},
    {"ssl", 0, 0, 10, 1, 1},
    {"time", 0, 0, 10, 1, 1},
    {"cluster", 0, 0, 10, 1, 1},
    {"zk", 0, 0, 10, 1, 1},
    {"ldap", 0, 0, 10, 1, 1},
    {"dvcs", 0, 0, 10, 1, 1},
    {"graph", 0, 0, 10, 1, 1},
    {"zolen", 0, 0, 10, 1, 1},
    {"fovr", 0, 0, 10, 1, 1},
    {"script", 0, 0, 10, 1, 1},
    {"stg", 0, 0, 30, 1, 1},
    {"thread", 0, 0, 10, 1, 1},
    {"exts", 0, 0, 10, 1, 1},
    {"protect", 1, 0, 10, 1, 1},
    {"heartbeat", 0, 0, 10, 1, 1},
    {"shelve", 0, 0, 10, 1, 1},
    {"sqw", 0, 0, 10, 1, 1},
    {"stm", 0, 0, 10, 1, 1},
    {"pcheck", 0, 0, 10, 1, 1},
    {"topology", 0, 0, 10, 1, 1},
    {"resource", 0, 0, 10, 1, 1},
    {"s3", 0, 0, 10, 1, 1},
    {"suptool", 0, 0, 10, 1, 1},
    {"elog", 1, 0, 5, 1, 1},
    {"dltxfer", 0, 0, 10, 1, 1},
    {"perf", 0, 0, 10, 1, 1},
    {"webserver", 0, 0, 10, 1, 1},
    {"cluster.journal.shared", 0, 0, kMax, 1, 1000},
    {"db.checkpoint.bufsize", 0, 0, kMax, 1, 1024},
    {"db.checkpoint.threads", 0, 0, kMax, 1, 1000},
    {"db.checkpoint.worklevel", 0, 0, kMax, 1, 1000},
    {"db.checkpoint.reqlevel", 0, 0, kMax, 1, 1000},
    {"db.checkpoint.numfiles", 0, 0, kMax, 1, 1000},
    {"db.experimental.logging", 0, 0, kMax, 1, 1000},
    {"db.internal.repair", 0, 0, kMax, 1, 1000},
    {"db.isalive", 0, 0, kMax, 1, 1000},
    {"db.jnlack.shared", 0, 0, kMax, 1, 1000},
    {"db.journalrotate.warnthresh", 0, 0, kMax, 1, 1000},
    {"db.monitor.addthresh", 0, 0, kMax, 1, 1000},
    {"db.monitor.interval", 0, 0, kMax, 1, 1000},
    {"db.monitor.minruntime", 0, 0, kMax, 1, 1000},
    {"db.monitor.term.allow", 0, 0, kMax, 1, 1000},
    {"db.monitor.shared", 0, 0, kMax, 1, 1000},
    {"db.page.migrate", 0, 0, kMax, 1, 1000},
    {"db.partition.dropondelete", 0, 0, kMax, 1, 1000},
    {"db.partition.verify", 0, 0, kMax, 1, 1000},
    {"db.peeking", 0, 0, kMax, 1, 1000},
    {"db.peeking.usemaxlock", 0, 0, kMax, 1, 1000},
    {"db.reorg.disable", 0, 0, kMax, 1, 1000},
    {"db.reorg.misorder", 0, 0, kMax, 1, 1000},
    {"db.reorg.occup", 0, 0, kMax, 1, 1000},
    {"db.rt.io", 0, 0, kMax, 1, 1000},
    {"db.trylock", 0, 0, kMax, 1, 1000},
    {"dbarray.putcheck", 0, 0, kMax, 1, 1000},
    {"dbarray.reserve", 0, 0, kMax, 1, 1000},
    {"dbjournal.bufsize", 0, 0, kMax, 1, 1024},
    {"dbjournal.wordsize", 0, 0, kMax, 1, 1024},
    {"dbopen.cache", 0, 0, kMax, 1, 1000},
    {"dbopen.cache.wide", 0, 0, kMax, 1, 1000},
    {"dbopen.freepct", 0, 0, kMax, 1, 1000},
    {"dbopen.mismatch.delay", 0, 0, kMax, 1, 1000},
    {"dbopen.nofsync", 0, 0, kMax, 1, 1000},
    {"dbopen.pagesize", 0, 0, kMax, 1, 1024},
    {"dbopen.retry", 0, 0, kMax, 1, 1000},
    {"diff.binary.rcs", 0, 0, 1, 1, 1},
    {"diff.slimit1", 10000000, 10000, kMax, 1, 1000},
    {"diff.slimit2", 100000000, 10000, kMax, 1, 1000},
    {"diff.sthresh", 50000, 1000, kMax, 1, 1000},
    {"dm.altsync.enforce", 0, 0, kMax, 1, 1000},
    {"dm.annotate.maxsize", 0, 0, kMax, 1, 1024},
    {"dm.batch.domains", 0, 0, kMax, 1, 1000},
    {"dm.batch.net", 0, 0, kMax, 1, 1000},
    {"dm.change.restrict.pending", 0, 0, kMax, 1, 1000},
    {"dm.change.skipkeyed", 0, 0, kMax, 1, 1000},
    {"dm.changes.thresh1", 0, 0, kMax, 1, 1000},
    {"dm.changes.thresh2", 0, 0, kMax, 1, 1000},
    {"dm.changeview.openable", 0, 0, kMax, 1, 1000},
    {"dm.client.initroot", 0, 0, kMax, 1, 1000},
    {"dm.client.limitprotects", 0, 0, kMax, 1, 1000},
    {"dm.configure.comment.mandatory", 0, 0, kMax, 1, 1000},
    {"dm.copy.attributes", 0, 0, kMax, 1, 1000},
    {"dm.copy.movewarn", 0, 0, kMax, 1, 1000},
    {"dm.domain.accessupdate", 0, 0, kMax, 1, 1000},
    {"dm.domain.accessforce", 0, 0, kMax, 1, 1000},
    {"dm.dvcs.allowcasemismatch", 0, 0, kMax, 1, 1000},
    {"dm.fetch.preservechangenumbers", 0, 0, kMax, 1, 1000},
    {"dm.flushforce", 0, 0, kMax, 1, 1000},
    {"dm.flushtry", 0, 0, kMax, 1, 1000},
    {"dm.fstat.outputthreshold", 0, 0, kMax, 1, 1000},
    {"dm.fstat.maxcontent", 0, 0, kMax, 1, 1000},
    {"dm.graph.enabled", 0, 0, kMax, 1, 1000},
    {"dm.grep.maxlinelength", 0, 0, kMax, 1, 1000},
    {"dm.grep.maxrevs", 0, 0, kMax, 1, 1000},
    {"dm.grep.maxcontext", 0, 0, kMax, 1, 1000},
    {"dm.have.preload", 0, 0, kMax, 1, 1000},
    {"dm.info.hide", 0, 0, kMax, 1, 1000},
    {"dm.integ.engine", 0, 0, kMax, 1, 1000},
    {"dm.integ.maxact", 0, 0, kMax, 1, 1000},
    {"dm.integ.maxbranch", 0, 0, kMax, 1, 1000},
    {"dm.integ.multiplestreams", 0, 0, kMax, 1, 1000},
    {"dm.integ.stream.allowdepotfilespec", 0, 0, kMax, 1, 1000},
    {"dm.integ.streamspec", 0, 0, kMax, 1, 1000},
    {"dm.integ.tweaks", 0, 0, kMax, 1, 1000},
    {"dm.integ.undo", 0, 0, kMax, 1, 1000},
    {"dm.isalive", 0, 0, kMax, 1, 1000},
    {"dm.keys.hide", 0, 0, kMax, 1, 1000},
    {"dm.labels.search.autoreload", 0, 0, kMax, 1, 1000},
    {"dm.lock.batch", 0, 0, kMax, 1, 1000},
    {"dm.locks.excl.batch.net", 0, 0, kMax, 1, 1000},
    {"dm.locks.global.batch.net", 0, 0, kMax, 1, 1000},
    {"dm.locks.global.result.batch.net", 0, 0, kMax, 1, 1000},
    {"dm.maxkey", 0, 0, kMax, 1, 1000},
    {"dm.obliterate.skiphave", 0, 0, kMax, 1, 1000},
    {"dm.obliterate.skiplabel", 0, 0, kMax, 1, 1000},
    {"dm.open.show.globallocks", 0, 0, kMax, 1, 1000},
    {"dm.password.minlength", 0, 0, kMax, 1, 1000},
    {"dm.populate.skipkeyed", 0, 0, kMax, 1, 1000},
    {"dm.protects.allow.admin", 0, 0, kMax, 1, 1000},
    {"dm.protects.exclusioncheck", 0, 0, kMax, 1, 1000},
    {"dm.protects.hide", 0, 0, kMax, 1, 1000},
    {"dm.protects.streamspec", 0, 0, kMax, 1, 1000},
    {"dm.proxy.protects", 0, 0, kMax, 1, 1000},
    {"dm.quick.clients", 0, 0, kMax, 1, 1000},
    {"dm.quick.domains", 0, 0, kMax, 1, 1000},
    {"dm.quick.have", 0, 0, kMax, 1, 1000},
    {"dm.quick.integ", 0, 0, kMax, 1, 1000},
    {"dm.quick.resolve", 0, 0, kMax, 1, 1000},
    {"dm.quick.rev", 0, 0, kMax, 1, 1000},
    {"dm.quick.working", 0, 0, kMax, 1, 1000},
    {"dm.renameuser.scanthresh", 0, 0, kMax, 1, 1000},
    {"dm.reopen.batch", 0, 0, kMax, 1, 1000},
    {"dm.repo.noautocreate", 0, 0, kMax, 1, 1000},
    {"dm.repo.unpack", 0, 0, kMax, 1, 1000},
    {"dm.resolve.attrib", 0, 0, kMax, 1, 1000},
    {"dm.resolve.ignoredeleted", 0, 0, kMax, 1, 1000},
    {"dm.rev.scan.thresh", 0, 0, kMax, 1, 1000},
    {"dm.revcx.thresh1", 0, 0, kMax, 1, 1000},
    {"dm.revcx.thresh2", 0, 0, kMax, 1, 1000},
    {"dm.revert.batch", 0, 0, kMax, 1, 1000},
    {"dm.rotatelogwithjnl", 0, 0, kMax, 1, 1000},
    {"dm.shelve.accessupdate", 0, 0, kMax, 1, 1000},
    {"dm.shelve.maxfiles", 0, 0, kMax, 1, 1000},
    {"dm.shelve.maxsize", 0, 0, kMax, 1, 1024},
    {"dm.shelve.promote", 0, 0, kMax, 1, 1000},
    {"dm.status.matchlines", 0, 0, kMax, 1, 1000},
    {"dm.status.matchsize", 0, 0, kMax, 1, 1024},
    {"dm.stream.parentview", 0, 0, kMax, 1, 1000},
    {"dm.stream.components", 0, 0, kMax, 1, 1000},
    {"dm.stream.sparse.branchmax", 0, 0, kMax, 1, 1000},
    {"dm.sync.streamchange", 0, 0, kMax, 1, 1000},
    {"dm.subprotects.grant.admin", 0, 0, kMax, 1, 1000},
    {"dm.topology.lastseenupdate", 0, 0, kMax, 1, 1000},
    {"dm.user.accessupdate", 0, 0, kMax, 1, 1000},
    {"dm.user.accessforce", 0, 0, kMax, 1, 1000},
    {"dm.user.accessmode", 0, 0, kMax, 1, 1000},
    {"dm.user.allowselfupdate", 0, 0, kMax, 1, 1000},
    {"dm.user.autoprotections", 0, 0, kMax, 1, 1000},
    {"dm.user.hideinvalid", 0, 0, kMax, 1, 1000},
    {"dm.user.insecurelogin", 0, 0, kMax, 1, 1000},
    {"dm.user.loginattempts", 0, 0, kMax, 1, 1000},
    {"dm.user.noautocreate", 0, 0, kMax, 1, 1000},
    {"dm.user.numeric", 0, 0, kMax, 1, 1000},
    {"dm.user.resetpassword", 0, 0, kMax, 1, 1000},
    {"dm.user.setinitialpasswd", 0, 0, kMax, 1, 1000},
    {"filesys.atomic.rename", 1, 0, 1, 1, 1},
    {"filesys.binaryscan", 65536, 0, kMax, 1, 1024},
    {"filesys.bufsize", 65536, 4096, 10485760, 1, 1024},
    {"filesys.cachehint", 0, 0, 1, 1, 1},
    {"filesys.checklinks", 0, 0, 4, 1, 1},
    {"filesys.detectunicode", 1, 0, 1, 1, 1},
    {"filesys.detectutf8", 2, 0, 2, 1, 1},
    {"filesys.lockdelay", 90, 1, kMax, 1, 1},
    {"filesys.locktimeout", 1000, 0, kMax, 1, 1},
    {"filesys.locktry", 100, 1, kMax, 1, 1},
    {"filesys.maketmp", 10, 1, kMax, 1, 1000},
    {"filesys.maxmap", 1073741824, 0, kMax, 1, 1024},
    {"filesys.maxsymlink", 1024, 1, kMax, 1, 1024},
    {"filesys.maxtmp", 1000000, 1, kMax, 1, 1000},
    {"filesys.restrictsymlinks", 1, 0, 1, 1, 1},
    {"filesys.utf8bom", 1, 0, 2, 1, 1},
    {"filesys.extendlowmark", 32768, 0, kMax, 1024, 1024},
    {"filesys.windows.lfn", 1, 0, 10, 1, 1},
    {"filesys.client.nullsync", 0, 0, 1, 1, 1},
    {"index.domain.owner", 0, 0, kMax, 1, 1000},
    {"lbr.autocompress", 0, 0, kMax, 1, 1000},
    {"lbr.bufsize", 0, 0, kMax, 1, 1024},
    {"lbr.fabricate", 0, 0, kMax, 1, 1000},
    {"lbr.proxy.case", 0, 0, kMax, 1, 1000},
    {"lbr.rcs.existcheck", 0, 0, kMax, 1, 1000},
    {"lbr.rcs.maxlen", 0, 0, kMax, 1, 1000},
    {"lbr.replica.notransfer", 0, 0, kMax, 1, 1000},
    {"lbr.retry.max", 0, 0, kMax, 1, 1000},
    {"lbr.stat.interval", 0, 0, kMax, 1, 1000},
    {"lbr.s3.uploadretries", 0, 0, kMax, 1, 1000},
    {"lbr.s3.multipart", 0, 0, kMax, 1, 1000},
    {"lbr.s3.multipartsz", 0, 0, kMax, 1, 1024},
    {"lbr.verify.in", 0, 0, kMax, 1, 1000},
    {"lbr.verify.out", 1, 0, 1, 1, 1},
    {"lbr.verify.script.out", 0, 0, kMax, 1, 1000},
    {"lbr.storage.delay", 0, 0, kMax, 1, 1000},
    {"lbr.storage.allowsymlink", 0, 0, kMax, 1, 1000},
    {"lbr.storage.skipkeyed", 0, 0, kMax, 1, 1000},
    {"lbr.storage.threads", 0, 0, kMax, 1, 1000},
    {"lbr.rcs.locking", 0, 0, kMax, 1, 1000},
    {"lbr.unloaddepot.compress", 0, 0, kMax, 1, 1000},
    {"log.cmdgrp.maxlength", 0, 0, kMax, 1, 1000},
    {"log.originhost", 0, 0, kMax, 1, 1000},
    {"map.joinmax1", 10000, 1, 200000, 1, 1000},
    {"map.joinmax2", 1000000, 1, kMax, 1, 1000},
    {"map.limit.maxlookback", 1000, 1, 100000, 1, 1},
    {"map.maxwild", 10, 1, 10, 1, 1},
    {"map.overlay.legacy", 0, 0, 1, 1, 1},
    {"merge.dl.endeol", 0, 0, kMax, 1, 1000},
    {"net.autotune", 1, 0, 2, 1, 1},
    {"net.bufsize", 65536, 1, kMax, 1, 1024},
    {"net.delta.rpl.minsize", 131072, 0, kMax, 1, 1024},
    {"net.delta.rpl.threshold", 90, 0, 100, 1, 1},
    {"net.delta.transfer.minsize", 131072, 0, kMax, 1, 1024},
    {"net.delta.transfer.threshold", 90, 0, 100, 1, 1},
    {"net.keepalive.disable", 0, 0, 1, 1, 1000},
    {"net.keepalive.idle", 180, 0, kMax, 1, 1000},
    {"net.keepalive.interval", 20, 0, kMax, 1, 1000},
    {"net.keepalive.count", 6, 0, kMax, 1, 1000},
    {"net.heartbeat.interval", 2000, 1, kMax, 1, 1000},
    {"net.heartbeat.wait", 2000, 1, kMax, 1, 1000},
    {"net.heartbeat.missing.interval", 2000, 1, kMax, 1, 1000},
    {"net.heartbeat.missing.wait", 4000, 1, kMax, 1, 1000},
    {"net.heartbeat.missing.count", 5, 1, 100, 1, 1},
    {"net.maxfaultpub", 100, 0, kMax, 1, 1},
    {"net.maxclosewait", 1000, 0, kMax, 1, 1024},
    {"net.maxwait", 0, 0, kMax, 1, 1024},
    {"net.nagle", 2, 0, 2, 1, 1},
    {"net.parallel.max", 0, 0, 100, 1, 1},
    {"net.parallel.threads", 0, 0, 100, 1, 1},
    {"net.parallel.batch", 8, 1, kMax, 1, 1000},
    {"net.parallel.batchsize", 524288, 1, kMax, 1, 1024},
    {"net.parallel.checkalive", 1, 0, 16384, 1, 1},
    {"net.parallel.min", 9, 2, kMax, 1, 1000},
    {"net.parallel.minsize", 589824, 1, kMax, 1, 1024},
    {"net.parallel.shelve.threads", 0, 0, 100, 1, 1024},
    {"net.parallel.shelve.batch", 8, 1, kMax, 1, 1000},
    {"net.parallel.shelve.min", 9, 2, kMax, 1, 1000},
    {"net.parallel.submit.threads", 0, 0, 100, 1, 1},
    {"net.parallel.submit.batch", 8, 1, kMax, 1, 1000},
    {"net.parallel.submit.min", 9, 2, kMax, 1, 1000},
    {"net.parallel.sync.svrthreads", 0, 0, kMax, 1, 1},
    {"net.quickack", 0, 0, 1, 1, 1},
    {"net.rcvbuflowmark", 0, 0, 32768, 1, 1024},
    {"net.rcvbufmaxsize", 104857600, 1, 1073741824, 1, 1024},
    {"net.rcvbufsize", 1048576, 1, kMax, 1, 1024},
    {"net.reuseport", 0, 0, 1, 1, 1},
    {"net.rfc3484", 0, 0, 1, 1, 1},
    {"net.sendlimit", 4096, 1, kMax, 1, 1024},
    {"net.tcpsize", 524288, 1024, 268435456, 1024, 1024},
    {"net.backlog", 128, 1, 65536, 1, 1024},
    {"net.x3.minsize", 524288, 0, kMax, 1024, 1024},
    {"proxy.deliver.fix", 0, 0, kMax, 1, 1000},
    {"proxy.monitor.interval", 0, 0, kMax, 1, 1000},
    {"proxy.monitor.level", 0, 0, kMax, 1, 1000},
    {"proxy.clearcachethresh", 0, 0, kMax, 1, 1000},
    {"proxy.suppresswarnings", 0, 0, kMax, 1, 1000},
    {"rcs.maxinsert", 0, 0, kMax, 1, 1000},
    {"rcs.nofsync", 0, 0, kMax, 1, 1000},
    {"rmt.allow.remoteuser", 0, 0, kMax, 1, 1000},
    {"rmt.enforce.serviceusertype", 0, 0, kMax, 1, 1000},
    {"rpc.delay", 0, 0, kMax, 1, 1},
    {"rpc.durablewait", 0, 0, 1, 1, 1},
    {"rpc.himark", 2000, 2000, kMax, 1, 1024},
    {"rpc.lowmark", 700, 700, kMax, 1, 1024},
    {"rpc.ipaddr.mismatch", 0, 0, 1, 1, 1},
    {"rpl.archive.graph", 0, 0, kMax, 1, 1000},
    {"rpl.awaitjnl.count", 0, 0, kMax, 1, 1000},
    {"rpl.awaitjnl.interval", 0, 0, kMax, 1, 1000},
    {"rpl.buffer.release", 0, 0, kMax, 1, 1000},
    {"rpl.checksum.auto", 0, 0, kMax, 1, 1000},
    {"rpl.checksum.change", 0, 0, kMax, 1, 1000},
    {"rpl.checksum.table", 0, 0, kMax, 1, 1000},
    {"rpl.compress", 0, 0, kMax, 1, 1000},
    {"rpl.counter.hook", 0, 0, kMax, 1, 1000},
    {"rpl.deferred.sends", 0, 0, kMax, 1, 1000},
    {"rpl.filter.expand", 0, 0, kMax, 1, 1000},
    {"rpl.filter.expand.batch", 0, 0, kMax, 1, 1000},
    {"rpl.filter.expand.threads", 0, 0, kMax, 1, 1000},
    {"rpl.filter.restrict", 0, 0, kMax, 1, 1000},
    {"rpl.filter.restrict.batch", 0, 0, kMax, 1, 1000},
    {"rpl.filter.restrict.threads", 0, 0, kMax, 1, 1000},
    {"rpl.jnl.batch.size", 0, 0, kMax, 1, 1024},
    {"rpl.jnlwait.adjust", 0, 0, kMax, 1, 1000},
    {"rpl.jnlwait.interval", 0, 0, kMax, 1, 1000},
    {"rpl.jnlwait.max", 0, 0, kMax, 1, 1000},
    {"rpl.journal.ack", 0, 0, kMax, 1, 1000},
    {"rpl.journal.ack.min", 0, 0, kMax, 1, 1000},
    {"rpl.journalcopy.location", 0, 0, kMax, 1, 1000},
    {"rpl.labels.global", 0, 0, kMax, 1, 1000},
    {"rpl.replay.userrp", 0, 0, kMax, 1, 1000},
    {"rpl.track.behind", 0, 0, kMax, 1, 1000},
    {"rpl.track.behind.interval", 0, 0, kMax, 1, 1000},
    {"rpl.verify.cache", 0, 0, kMax, 1, 1000},
    {"rpl.verify.shared", 0, 0, kMax, 1, 1000},
    {"rpl.pull.archivedepots", 0, 0, kMax, 1, 1000},
    {"rpl.forward.all", 0, 0, kMax, 1, 1000},
    {"rpl.forward.login", 0, 0, kMax, 1, 1000},
    {"rpl.pull.position", 0, 0, kMax, 1, 1000},
    {"rpl.pull.reload", 0, 0, kMax, 1, 1000},
    {"rpl.submit.nocopy", 0, 0, kMax, 1, 1000},
    {"run.clientexts.allow", 0, 0, kMax, 1, 1000},
    {"run.move.allow", 0, 0, kMax, 1, 1000},
    {"run.obliterate.allow", 0, 0, kMax, 1, 1000},
    {"run.prune.allow", 0, 0, kMax, 1, 1000},
    {"run.renameclient.allow", 0, 0, kMax, 1, 1000},
    {"run.unzip.user.allow", 0, 0, kMax, 1, 1000},
    {"run.users.authorize", 0, 0, kMax, 1, 1000},
    {"server.commandlimits", 0, 0, kMax, 1, 1000},
    {"server.ctrlc.filecleanup", 0, 0, kMax, 1, 1000},
    {"server.extensions.allow.admin", 0, 0, kMax, 1, 1000},
    {"server.extensions.allow.unsigned", 0, 0, kMax, 1, 1000},
    {"server.filecharset", 0, 0, kMax, 1, 1000},
    {"server.locks.archive", 0, 0, kMax, 1, 1000},
    {"server.locks.sync", 0, 0, kMax, 1, 1000},
    {"server.locks.global", 0, 0, kMax, 1, 1000},
    {"server.allowfetch", 0, 0, kMax, 1, 1000},
    {"server.allowpush", 0, 0, kMax, 1, 1000},
    {"server.allowremotelocking", 0, 0, kMax, 1, 1000},
    {"server.allowrewrite", 0, 0, kMax, 1, 1000},
    {"server.global.client.views", 0, 0, kMax, 1, 1000},
    {"server.oom_adj_score", 0, 0, kMax, 1, 1000},
    {"server.maxcommands", 0, 0, kMax, 1, 1000},
    {"server.maxcommands.allow", 0, 0, kMax, 1, 1000},
    {"filetype.bypasslock", 0, 0, kMax, 1, 1000},
    {"filetype.maxtextsize", 0, 0, kMax, 1, 1024},
    {"spec.hashbuckets", 0, 0, kMax, 1, 1000},
    {"spec.custom", 0, 0, kMax, 1, 1000},
    {"streamview.dots.low", 0, 0, kMax, 1, 1000},
    {"streamview.sort.remap", 0, 0, kMax, 1, 1000},
    {"submit.collision.check", 0, 0, kMax, 1, 1000},
    {"submit.forcenoretransfer", 0, 0, kMax, 1, 1000},
    {"submit.noretransfer", 0, 0, kMax, 1, 1000},
    {"submit.allowbgtransfer", 0, 0, kMax, 1, 1000},
    {"submit.autobgtransfer", 0, 0, kMax, 1, 1000},
    {"submit.unlocklocked", 0, 0, kMax, 1, 1000},
    {"submit.storagefields", 0, 0, kMax, 1, 1000},
    {"trait.storagedepot.min", 0, 0, kMax, 1, 1000},
    {"switch.stream.unrelated", 0, 0, kMax, 1, 1000},
    {"push.unlocklocked", 0, 0, kMax, 1, 1000},
    {"sys.memory.poolfree", 0, 0, kMax, 1, 1000},
    {"sys.memory.procfree", 0, 0, kMax, 1, 1000},
    {"sys.memory.poolgrowinc", 0, 0, kMax, 1, 1000},
    {"sys.memory.procgrowinc", 0, 0, kMax, 1, 1000},
    {"sys.memory.subpools", 0, 0, kMax, 1, 1000},
    {"sys.memory.limit", 0, 0, kMax, 1, 1000},
    {"sys.memory.debug", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.showerrors", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.showstats", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.verbose", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.eagercommit", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.arenaeagercommit", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.purgedecommits", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.allowlargeospages", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.reservehugeospages", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.reservehugeospagesat", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.reserveosmemory", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.deprecatedsegmentcache", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.deprecatedpagereset", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.abandonedpagepurge", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.deprecatedsegmentreset", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.eagercommitdelay", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.purgedelay", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.usenumanodes", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.limitosalloc", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.ostag", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.maxerrors", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.maxwarnings", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.maxsegmentreclaim", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.destroyonexit", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.arenareserve", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.arenapurgemult", 0, 0, kMax, 1, 1000},
    {"sys.memory.mi.purgeextenddelay", 0, 0, kMax, 1, 1000},
    {"sys.memory.stacksize", 0, 0, kMax, 1, 1024},
    {"sys.pressure.max.pause.time", 0, 0, kMax, 1, 1000},
    {"sys.pressure.max.paused", 0, 0, kMax, 1, 1000},
    {"sys.pressure.mem.high", 0, 0, kMax, 1, 1000},
    {"sys.pressure.mem.high.duration", 0, 0, kMax, 1, 1000},
    {"sys.pressure.mem.medium", 0, 0, kMax, 1, 1000},
    {"sys.pressure.mem.medium.duration", 0, 0, kMax, 1, 1000},
    {"sys.pressure.os.cpu.high", 0, 0, kMax, 1, 1000},
    {"sys.pressure.os.cpu.high.duration", 0, 0, kMax, 1, 1000},
    {"sys.pressure.os.mem.high", 0, 0, kMax, 1, 1000},
    {"sys.pressure.os.mem.high.duration", 0, 0, kMax, 1, 1000},
    {"sys.pressure.os.mem.medium", 0, 0, kMax, 1, 1000},
    {"sys.pressure.os.mem.medium.duration", 0, 0, kMax, 1, 1000},
    {"sys.rename.max", 10, 10, kMax, 1, 1000},
    {"sys.rename.wait", 1000, 50, kMax, 1, 1000},
    {"sys.threading.groups", 0, 0, kMax, 1, 1000},
    {"sys.types.allow64", 0, 0, kMax, 1, 1000},
    {"sys.types.text.storage.behavior", 0, 0, kMax, 1, 1000},
    {"cmd.memory.poolfree", 0, 0, kMax, 1, 1000},
    {"cmd.memory.procfree", 0, 0, kMax, 1, 1000},
    {"cmd.memory.limit", 0, 0, kMax, 1, 1000},
    {"cmd.memory.flushpool", 0, 0, kMax, 1, 1000},
    {"cmd.memory.listpools", 0, 0, kMax, 1, 1000},
    {"cmd.memory.chkpt", 0, 0, kMax, 1, 1000},
    {"ssl.secondary.suite", 0, 0, 1, 1, 1},
    {"ssl.client.timeout", 30, 1, kMax, 1, 1},
    {"ssl.client.tls.version.min", 12, 10, 13, 1, 1},
    {"ssl.client.tls.version.max", 13, 10, 13, 1, 1},
    {"ssl.client.trust.name", 1, 0, 2, 1, 1},
    {"ssl.client.cert.validate", 1, 0, 2, 1, 1},
    {"ssl.tls.version.min", 12, 10, 13, 1, 1},
    {"ssl.tls.version.max", 12, 10, 13, 1, 1},
    {"ssl.enable.etm", 1, 0, 1, 1, 1},
    {"ssl.handshake.blocking", 0, 0, 1, 1, 1},
    {"triggers.io", 0, 0, kMax, 1, 1000},
    {"istat.mimic.ichanges", 0, 0, kMax, 1, 1000},
    {"info.z7auth.usercheck", 0, 0, kMax, 1, 1000},
    {"auth.autologinprompt", 0, 0, kMax, 1, 1000},
    {"auth.2fa.persist", 0, 0, kMax, 1, 1000},
    {"auth.tickets.nounlocked", 0, 0, kMax, 1, 1000},
    {"auth.sso.allow.passwd", 0, 0, kMax, 1, 1000},
    {"auth.sso.nonldap", 0, 0, kMax, 1, 1000},
    {"zlib.compression.level", -1, -1, 9, 1, 1},
    {"zlib.disable.optim", 0, 0, 1, 1, 1},
    {nullptr, 0, 0, 0, 1, 1},
    {nullptr, 0, 0, 0, 1, 1},
    {nullptr, 0, 0, 0, 1, 1},
};

constexpr StringTunableDef kStringTunableDefs[kStringTunableCount] = {
    {"lbr.scan.ignore_pattern", nullptr, nullptr},
    {"security.digest", "sha256",
     "sha256,sha224,sha384,sha512,sha512_224,sha512_256,sha3_224,sha3_256,sha3_384,sha3_512,blake3,"
     "md5,sha1"},
    {"ssl.client.ca.path", nullptr, nullptr},
    {"ssl.client.cipher.list", nullptr, nullptr},
    {"ssl.client.cipher.suites", nullptr, nullptr},
    {"ssl.cipher.list", nullptr, nullptr},
    {"ssl.cipher.suites", nullptr, nullptr},
    {"ssl.keylog.file", nullptr, nullptr},
    {"s3.error.retry", nullptr, nullptr},
    {"s3.credentialerror.retry", nullptr, nullptr},
};

namespace {

// Debug output goes to standard output; once anyone tunes anything, it must appear at once.
void UnbufferStdout() {
  std::fflush(stdout);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
}

int32_t Load(const int32_t& word) {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(word)).load(std::memory_order_relaxed);
}

void Store(int32_t& word, int32_t value) {
  std::atomic_ref<int32_t>(word).store(value, std::memory_order_relaxed);
}

bool NameIs(const char* name, const StrPtr& candidate) {
  return name && std::strlen(name) == candidate.Length() &&
         std::memcmp(name, candidate.Text(), candidate.Length()) == 0;
}

// Magnitudes stay far below int64 overflow while every step still saturates past int32.
constexpr int64_t kCap = int64_t{1} << 40;

int64_t Capped(int64_t n) { return n > kCap ? kCap : (n < -kCap ? -kCap : n); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of decimal digits from *p (moving it past them), saturating far beyond int32 so that
// the caller's clamp picks the limit instead of a wrapped value. No digits give 0.
int64_t ReadDigits(const char** p, const char* end) {
  int64_t n = 0;
  for (; *p < end && IsDigit(**p); ++*p) n = Capped(n * 10 + (**p - '0'));
  return n;
}

// The full syntax the numeric parser understands: -?digits[Kk]?[Mm]? and nothing more.
bool IsNumberText(const StrPtr& value) {
  const char* p = value.Text();
  const char* end = p + value.Length();
  if (p < end && *p == '-') ++p;
  const char* digits = p;
  while (p < end && IsDigit(*p)) ++p;
  if (p == digits) return false;
  if (p < end && (*p == 'K' || *p == 'k')) ++p;
  if (p < end && (*p == 'M' || *p == 'm')) ++p;
  return p == end;
}

}  // namespace

namespace tunables_internal {

constinit thread_local int32_t t_debug_overrides[kDebugAreaCount] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

constinit ProcessTunables process_tunables;

}  // namespace tunables_internal

TunableStore::~TunableStore() {
  for (char*& text : string_text_) {
    delete[] text;
    text = nullptr;
  }
}

int TunableStore::Lookup(const StrPtr& name) const {
  for (int i = 0; i < kNumericTunableCount; ++i) {
    if (NameIs(kTunableDefs[i].name, name)) return i;
  }
  for (int i = 0; i < kStringTunableCount; ++i) {
    if (NameIs(kStringTunableDefs[i].name, name)) return kStringTunableFirst + i;
  }
  return -1;
}

int TunableStore::IsKnown(const StrPtr& name) const {
  int index = Lookup(name);
  if (index < 0) return 0;
  return index < kNumericTunableCount ? 1 : 2;
}

int32_t TunableStore::StoredValue(int index) const {
  if (index < 0 || index >= kNumericTunableCount) return 0;
  return Load(slots_[index].value);
}

int32_t TunableStore::ValueBeforeFirstSet(int index) const {
  if (index < 0 || index >= kNumericTunableCount) return 0;
  return Load(slots_[index].before_first_set);
}

int TunableStore::RawValue(int index) const {
  if (index >= 0 && index < kNumericTunableCount) return Load(slots_[index].set);
  int s = index - kStringTunableFirst;
  if (s >= 0 && s < kStringTunableCount) return string_set_[s].load(std::memory_order_relaxed);
  return 0;
}

StrBuf TunableStore::GetString(int index) const {
  StrBuf out;
  int s = index - kStringTunableFirst;
  if (s < 0 || s >= kStringTunableCount) return out;
  std::lock_guard<std::mutex> lock(strings_mu_);
  if (string_text_[s]) {
    out.Set(string_text_[s], string_length_[s]);
  } else if (kStringTunableDefs[s].value) {
    out.Set(kStringTunableDefs[s].value);
  }
  return out;
}

// The value a numeric item asks for, before clamping and rounding (saturated at 64-bit extremes).
static int64_t RequestedValue(const TunableDef& def, const StrPtr& value) {
  const char* p = value.Text();
  const char* end = p + value.Length();

  bool negative = p < end && *p == '-';
  if (negative) ++p;
  int64_t n = ReadDigits(&p, end);
  if (negative) n = -n;
  // A 32-bit word would wrap here and turn a huge size into a tiny or negative one; saturating
  // lets the clamp below pick the maximum instead.
  if (p < end && (*p == 'K' || *p == 'k')) {
    n = Capped(n * def.unit);
    ++p;
  }
  if (p < end && (*p == 'M' || *p == 'm')) n = Capped(Capped(n * def.unit) * def.unit);
  return n;
}

int32_t TunableStore::ParseValue(int index, const StrPtr& value) {
  if (index < 0 || index >= kNumericTunableCount) return 0;
  const TunableDef& def = kTunableDefs[index];
  int64_t n = RequestedValue(def, value);
  if (n < def.minimum) n = def.minimum;
  if (n > def.maximum) n = def.maximum;
  int64_t g = def.granularity > 0 ? def.granularity : 1;
  int64_t rounded = (n + g - 1) & -g;
  // Rounding up past the maximum (a maximum that is no multiple of the granularity) would wrap to
  // a negative word; the largest multiple within range is the sound choice.
  if (rounded > def.maximum) rounded = n & -g;
  return static_cast<int32_t>(rounded);
}

void TunableStore::SetNumeric(int index, const StrPtr& value) {
  int32_t n = ParseValue(index, value);
  Slot& slot = slots_[index];
  if (Load(slot.set) == 0) Store(slot.before_first_set, Load(slot.value));
  Store(slot.value, n);
  Store(slot.set, 1);
  UnbufferStdout();
}

void TunableStore::SetString(int index, const StrPtr& value) {
  int s = index - kStringTunableFirst;
  char* copy = new char[value.Length() + 1];
  std::memcpy(copy, value.Text(), value.Length());
  copy[value.Length()] = '\0';
  char* old;
  {
    std::lock_guard<std::mutex> lock(strings_mu_);
    old = string_text_[s];
    string_text_[s] = copy;
    string_length_[s] = value.Length();
    string_set_[s].store(1, std::memory_order_relaxed);
  }
  delete[] old;
  UnbufferStdout();
}

void TunableStore::SetList(const StrPtr& text) {
  ForEachTunableItem(text, [this](const TunableItem& item) {
    int index = Lookup(item.name);
    if (index >= 0 && index < kNumericTunableCount) {
      SetNumeric(index, item.value);
    } else if (index >= kStringTunableFirst) {
      SetString(index, item.value);
    }
  });
}

bool TunableStore::CheckList(const StrPtr& text, Error* e) {
  // One message only: an Error's messages share one set of variables, so a second item's name
  // would show the first one's.
  bool good = true;
  ForEachTunableItem(text, [e, &good](const TunableItem& item) {
    if (!good || (item.name.Empty() && !item.has_value)) return;
    int index = TunableTable::Lookup(item.name);
    if (index < 0) {
      e->Set(MsgTunable::Unknown).AddArg(item.name);
      good = false;
    } else if (!item.has_value) {
      e->Set(MsgTunable::NoValue).AddArg(item.name);
      good = false;
    } else if (index < kNumericTunableCount && !IsNumberText(item.value)) {
      e->Set(MsgTunable::NotNumber).AddArg(item.name).AddArg(item.value);
      good = false;
    } else if (index < kNumericTunableCount) {
      // The setter clamps silently; a list checked first is told what it would have lost.
      const TunableDef& def = kTunableDefs[index];
      const int64_t n = RequestedValue(def, item.value);
      if (n < def.minimum || n > def.maximum) {
        e->Set(MsgTunable::OutOfRange)
            .AddArg(item.name)
            .AddArg(item.value)
            .AddArg(StrBuf() << def.minimum)
            .AddArg(StrBuf() << def.maximum);
        good = false;
      }
    }
  });
  return good;
}

void TunableStore::Set(const StrPtr& text) {
  if (std::memchr(text.Text(), '=', text.Length())) {
    SetList(text);
    return;
  }
  const char* p = text.Text();
  const char* end = p + text.Length();
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  int64_t n = ReadDigits(&p, end);
  if (negative) n = -n;
  if (n > kMax) n = kMax;
  if (n < -kMax - 1) n = -kMax - 1;
  for (int i = 0; i < kDebugAreaCount; ++i) {
    Store(slots_[i].value, static_cast<int32_t>(n));
  }
  UnbufferStdout();
}

int32_t TunableTable::ThreadOverride(int area) {
  if (area < 0 || area >= kDebugAreaCount) return -1;
  return tunables_internal::t_debug_overrides[area];
}

void TunableTable::SetThreadOverride(int area, int32_t level) {
  if (area < 0 || area >= kDebugAreaCount) return;
  tunables_internal::t_debug_overrides[area] = level;
}
