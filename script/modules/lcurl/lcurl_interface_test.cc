// The lcurl interface as its public documentation describes it, row by row against the loopback
// test server: each kind of option, authentication, client certificates, shares, form and mime
// posts, multi handles, progress, pause and the error paths.
#include <gtest/gtest.h>

#include <string>

#include "script/engine/z7script.h"
#include "script/modules/lcurl/testing/lcurl_fixture.h"

namespace {

using script::testing::LcurlTest;

// A row is a description, a Lua script and the text expected in the global `out`, which the script
// sets last. Most scripts join several results with '|', so one mismatch fails the whole row.
// `fetch` returns the decoded JSON answer and then the easy handle, whose getinfo calls describe
// the finished transfer. Where a failure is expected, `pcall(e.perform, e)` passes the handle
// explicitly as self and returns the error object as its second result.
TEST_F(LcurlTest, EveryOptionKind) {
  // The first row strips the four characters of `OPT_`, so `OPT_URL` must give `setopt_url` and
  // `unsetopt_url`; `n > 250` keeps an empty table from passing with nothing missing. In the
  // unsetopt row the first answer is the 302 itself, and the write callback reads `parts` as an
  // upvalue, so the fresh table collects just the second body. The information row takes values
  // from 0x100000 up, where libcurl's getinfo items start, which skips the small debug kinds such
  // as `INFO_HEADER_OUT`. It sorts the names because `pairs` has no fixed order.
  RunRows({
      {"every option of libcurl's table has a constant, a setter and an unsetter",
       "local e, n, missing = lcurl.easy(), 0, {} "
       "for k in pairs(lcurl) do if k:match('^OPT_') and not k:match('^OPT_SHARE_') and "
       "not k:match('^OPT_MULTI_') then n = n + 1 local name = k:sub(5):lower() "
       "if not (e['setopt_' .. name] and e['unsetopt_' .. name]) then missing[#missing + 1] = "
       "name end end end "
       "out = tostring(n > 250) .. '|' .. #missing .. '|' .. "
       "tostring(lcurl.OPT_ENCODING == lcurl.OPT_ACCEPT_ENCODING)",
       "true|0|true"},
      {"long in milliseconds: timeout_ms ends a slow answer early",
       "local e = lcurl.easy{url = HTTP .. '/slow?seconds=3', timeout_ms = 300, "
       "writefunction = function() end} local ok, err = pcall(e.perform, e) "
       "out = err:name() .. '|' .. tostring(e:getinfo_total_time() < 2)",
       "OPERATION_TIMEDOUT|true"},
      {"long as a boolean and as an integer: followlocation and maxredirs",
       "local e = lcurl.easy{url = HTTP .. '/redirect', followlocation = true, maxredirs = 0, "
       "writefunction = function() end} local ok, err = pcall(e.perform, e) "
       "e:setopt_maxredirs(1):perform() "
       "out = err:name() .. '|' .. e:getinfo_response_code() .. '|' .. "
       "e:getinfo_redirect_count()",
       "TOO_MANY_REDIRECTS|200|1"},
      {"off_t: maxfilesize_large refuses a longer body",
       "local e = lcurl.easy{url = HTTP .. '/bytes?n=100', maxfilesize_large = 10, "
       "writefunction = function() end} local ok, err = pcall(e.perform, e) out = err:name()",
       "FILESIZE_EXCEEDED"},
      {"string list: resolve points a name at the server",
       "local port = HTTP:match(':(%d+)$') "
       "local j, e = fetch{url = 'http://lcurl.test:' .. port .. '/r', "
       "resolve = {'lcurl.test:' .. port .. ':127.0.0.1'}} "
       "out = tostring(j.headers.host == 'lcurl.test:' .. port) .. '|' .. e:getinfo_primary_ip()",
       "true|127.0.0.1"},
      {"blob: the CA given as bytes",
       "local f = io.open(CA, 'rb') local pem = f:read('a') f:close() "
       "local j, e = fetch{url = HTTPS .. '/b', cainfo_blob = pem} "
       "out = j.path .. '|' .. e:getinfo_response_code()",
       "/b|200"},
      {"object: private holds any Lua value; a deprecated alias still works",
       "local token = {} local j, e = fetch{url = HTTP, private = token, encoding = ''} "
       "out = tostring(e:getinfo_private() == token) .. '|' .. "
       "tostring(j.headers['accept-encoding'] ~= nil)",
       "true|true"},
      {"unsetopt puts one option back and keeps the others",
       "local e = lcurl.easy{url = HTTP .. '/redirect', followlocation = true, useragent = 'u/1', "
       "httpheader = {'X-Keep: 1'}} local parts = {} "
       "e:setopt_writefunction(function(d) parts[#parts + 1] = d end) "
       "e:unsetopt_followlocation():unsetopt(lcurl.OPT_USERAGENT):perform() "
       "local first = e:getinfo_response_code() "
       "e:setopt_url(HTTP .. '/u') parts = {} e:perform() "
       "local j = cjson.decode(table.concat(parts)) "
       "out = first .. '|' .. tostring(j.headers['user-agent']) .. '|' .. j.headers['x-keep']",
       "302|nil|1"},
      {"setdata and getdata keep a value on the handle, across reset",
       "local e = lcurl.easy() e:setdata({n = 7}) e:reset() out = e:getdata().n", "7"},
      {"options refused for scripts say why",
       "local e = lcurl.easy() local got = {} "
       "for _, f in ipairs{function() e:setopt_writedata(1) end, "
       "function() e:setopt_nosignal(false) end, "
       "function() e:setopt_sockoptfunction(print) end} do "
       "local ok, msg = pcall(f) got[#got + 1] = msg:match('option .*') end "
       "out = table.concat(got, '|')",
       "option 'writedata' is not available to scripts (a callback's context is its second "
       "setopt argument)|option 'nosignal' stays on (libcurl must not use signals in the host "
       "process)|option 'sockoptfunction' is not available to scripts (this callback is not "
       "offered to scripts)"},
      {"every information item answers after a transfer, but the TLS pointers",
       "local j, e = fetch{url = HTTP} local bad = {} "
       "for k, v in pairs(lcurl) do if k:match('^INFO_') and type(v) == 'number' and "
       "v >= 0x100000 then local ok = pcall(e.getinfo, e, v) "
       "if not ok then bad[#bad + 1] = k end end end table.sort(bad) "
       "out = table.concat(bad, ',') .. '|' .. e:getinfo_effective_method() .. '|' .. "
       "type(e:getinfo_certinfo())",
       "INFO_TLS_SESSION,INFO_TLS_SSL_PTR|GET|table"},
  });
}

// The `code` helper makes a new easy handle for each call, so credentials from one case cannot
// leak into the next. The final `code{}` must therefore answer 401, which shows that the route
// really demands a login and that the two 200 results come from the options. The certificate rows
// use the server at `MTLS`, which echoes the client's name back as `client`; files and blobs must
// both yield `localhost`.
TEST_F(LcurlTest, AuthenticationAndCertificates) {
  // The last row compares the error category and not its name. With TLS 1.3 a client can finish
  // its side of the handshake before the server rejects a missing certificate, so the failure may
  // surface while connecting or at a later read, under different easy codes. The blob row has to
  // open the PEM files in binary mode and pass their contents, since a blob option takes bytes and
  // not a path.
  RunRows({
      {"basic auth: right, wrong, and as username and password",
       "local function code(opts) opts.url = HTTP .. '/auth?user=ann&pass=s3' "
       "opts.writefunction = function() end local e = lcurl.easy(opts) e:perform() "
       "return e:getinfo_response_code() end "
       "out = code{userpwd = 'ann:s3', httpauth = lcurl.AUTH_BASIC} .. '|' .. "
       "code{userpwd = 'ann:no'} .. '|' .. code{username = 'ann', password = 's3'} .. '|' .. "
       "code{}",
       "200|401|200|401"},
      {"a client certificate from files",
       "local j = fetch{url = MTLS .. '/c', cainfo = CA, sslcert = CLIENT_CERT, "
       "sslkey = CLIENT_KEY} out = j.client .. '|' .. j.path",
       "localhost|/c"},
      {"a client certificate as blobs",
       "local function read(p) local f = io.open(p, 'rb') local s = f:read('a') f:close() "
       "return s end "
       "local j = fetch{url = MTLS .. '/c', cainfo = CA, sslcert_blob = read(CLIENT_CERT), "
       "sslkey_blob = read(CLIENT_KEY), sslcerttype = 'PEM'} out = j.client",
       "localhost"},
      {"without one the server refuses",
       "local ok, err = pcall(fetch, {url = MTLS .. '/c', cainfo = CA}) "
       "out = tostring(ok) .. '|' .. err:category()",
       "false|CURL-EASY"},
  });
}

// Handles and the objects attached to them have lifetimes that depend on each other, and several
// rows test that. A share refuses to close while an easy handle uses it, so `e:close()` comes
// before the second `s:close()`. `lcurl.safe` returns nil and the error where `lcurl` raises,
// which is why that row needs no pcall. A nested mime belongs to its part once `subparts` has
// taken it, so freeing `inner` directly must raise.
TEST_F(LcurlTest, SharesAndPosts) {
  // NUL bytes are written `\\0` so that Lua, not C++, expands the escape: `'x\\0y'` becomes a
  // three-byte Lua string, and checking both length 3 and equality catches a cut at the NUL. In
  // the row where a form stays alive, the form has no Lua variable and its block has ended, so the
  // handle's own reference must keep it. Two collections are run because Lua calls an object's
  // finalizer in one cycle and releases its memory in a later one.
  RunRows({
      {"cookies through a share reach a second handle, not a third without it",
       "local s = lcurl.share{share = lcurl.LOCK_DATA_COOKIE} "
       "s:setopt_share(lcurl.LOCK_DATA_DNS):setopt(lcurl.OPT_SHARE_SHARE, "
       "lcurl.LOCK_DATA_SSL_SESSION) "
       "fetch{url = HTTP .. '/setcookie?k=v', share = s, cookiefile = ''} "
       "local j2 = fetch{url = HTTP .. '/e', share = s, cookiefile = ''} "
       "local j3, e3 = fetch{url = HTTP .. '/e', cookiefile = ''} "
       "local closed, err = _G['lcurl.safe'].share() "
       "out = j2.headers.cookie .. '|' .. tostring(j3.headers.cookie) .. '|' .. "
       "#e3:getinfo_cookielist()",
       "k=v|nil|0"},
      {"a share in use cannot be closed; after its handles are gone it can",
       "local s = _G['lcurl.safe'].share{share = lcurl.LOCK_DATA_COOKIE} "
       "local e = lcurl.easy{share = s} local r, err = s:close() "
       "e:close() s:close() out = tostring(r) .. '|' .. err:category() .. '|' .. err:name()",
       "nil|CURL-SHARE|IN_USE"},
      {"a form: content, a buffer with a NUL byte, a file, as parts echoed",
       "local f = lcurl.form() "
       ":add_content('a', 'one', 'text/x-one') "
       ":add_buffer('b', 'b.bin', 'x\\0y', 'application/octet-stream') "
       ":add_file('c', CA, 'text/plain', 'ca.txt') "
       "local j = fetch{url = HTTP .. '/form', httppost = f} local p = j.parts "
       "out = #p .. '|' .. p[1].name .. '=' .. p[1].data .. ':' .. p[1].type .. '|' .. "
       "p[2].filename .. ':' .. #p[2].data .. ':' .. tostring(p[2].data == 'x\\0y') .. '|' .. "
       "p[3].filename .. ':' .. tostring(p[3].data:find('BEGIN CERTIFICATE') ~= nil) .. '|' .. "
       "tostring(f:get():find('name=\"a\"', 1, true) ~= nil)",
       "3|a=one:text/x-one|b.bin:3:true|ca.txt:true|true"},
      {"a form stays alive while the handle posts it; a freed one is refused",
       "local e = lcurl.easy{url = HTTP .. '/form'} "
       "do e:setopt_httppost(lcurl.form():add_content('k', 'kept')) end "
       "collectgarbage() collectgarbage() local parts = {} "
       "e:setopt_writefunction(function(d) parts[#parts + 1] = d end):perform() "
       "local f = lcurl.form() f:free() local ok, msg = pcall(e.setopt_httppost, e, f) "
       "out = cjson.decode(table.concat(parts)).parts[1].data .. '|' .. msg:match('form was %a+')",
       "kept|form was freed"},
      {"mime parts: data, file data, headers, and a nested mime",
       "local e = lcurl.easy{url = HTTP .. '/mime'} local m = e:mime() "
       "m:addpart():name('a'):data('A\\0A', 'text/x-a') "
       "m:addpart{name = 'f', filedata = CA, filename = 'ca.pem', headers = {'X-Part: 1'}} "
       "local inner = e:mime() inner:addpart():data('in') "
       "m:addpart():subparts(inner, 'multipart/mixed', 'nested') "
       "e:setopt_mimepost(m) local parts = {} "
       "e:setopt_writefunction(function(d) parts[#parts + 1] = d end):perform() "
       "local p = cjson.decode(table.concat(parts)).parts "
       "local ok, msg = pcall(inner.free, inner) "
       "out = #p .. '|' .. p[1].name .. ':' .. tostring(p[1].data == 'A\\0A') .. ':' .. "
       "p[1].type .. '|' .. p[2].filename .. '|' .. p[3].name .. ':' .. p[3].type .. '|' .. "
       "msg:match('belongs to a part')",
       "3|a:true:text/x-a|ca.pem|nested:multipart/mixed|belongs to a part"},
  });
}

// Each script drives its multi by hand: `perform` advances the transfers and returns how many are
// still running, and `wait` sleeps until there is activity or its milliseconds run out. In the
// first row `info_read` is drained before the test for `n == 0`, because the last completion is
// queued by the same `perform` that returns 0; leaving first would lose it. `info_read(true)`
// answers 0 in place of a handle when the queue is empty.
TEST_F(LcurlTest, MultiHandles) {
  // The first row adds delays of 0.8 s, none and 0.3 s, so completion order must differ from
  // adding order: the byte request is first, as `/bytes?n=5` .. `=true:` .. `5`, and the 0.8 s one
  // is third. In the raising row a failed pcall leaves the error in `left`, so it is set to 1 and
  // the loop goes on until a clean `perform` returns 0. In the row on keeping a handle alive,
  // `busy` is a global because it is read after the block that sets it.
  RunRows({
      {"three transfers through one multi finish in their own order",
       "local m = lcurl.multi() local bodies, order = {}, {} "
       "local function add(path) local e = lcurl.easy{url = HTTP .. path} bodies[e] = {} "
       "e:setopt_writefunction(function(d) table.insert(bodies[e], d) end) "
       "e:setdata(path) m:add_handle(e) end "
       "add('/slow?seconds=0.8') add('/bytes?n=5') add('/slow?seconds=0.3') "
       "while true do local n = m:perform() "
       "while true do local e, ok, err = m:info_read(true) if e == 0 then break end "
       "order[#order + 1] = e:getdata() .. '=' .. tostring(ok) .. ':' .. "
       "#table.concat(bodies[e]) end "
       "if n == 0 then break end m:wait(500) end "
       "out = tostring(order[3]:match('seconds=0.8') ~= nil) .. '|' .. #order .. '|' .. "
       "order[1]",
       "true|3|/bytes?n=5=true:5"},
      {"a failed transfer comes back with its error; multi errors have their category",
       "local safe = _G['lcurl.safe'] local m = safe.multi{maxconnects = 4} "
       "local e = lcurl.easy{url = 'http://127.0.0.1:1/'} m:add_handle(e) "
       "local r, err = m:add_handle(e) "
       "repeat local n = m:perform() m:wait(100) until n == 0 "
       "local h, ok, terr = m:info_read() "
       "out = tostring(h == e) .. '|' .. tostring(ok) .. '|' .. terr:name() .. '|' .. "
       "err:category() .. ':' .. err:name() .. '|' .. tostring(err:no() == "
       "lcurl.E_MULTI_ADDED_ALREADY)",
       "true|nil|COULDNT_CONNECT|CURL-MULTI:ADDED_ALREADY|true"},
      {"a handle in a multi is kept alive by it and refuses changes",
       "local m = lcurl.multi() local n = 0 "
       "do local e = lcurl.easy{url = HTTP .. '/bytes?n=7', "
       "writefunction = function(d) n = n + #d end} m:add_handle(e) "
       "local ok, msg = pcall(e.setopt_url, e, HTTP) busy = msg:match('in a multi handle') end "
       "collectgarbage() collectgarbage() "
       "repeat local left = m:perform() m:wait(100) until left == 0 "
       "out = n .. '|' .. busy",
       "7|in a multi handle"},
      {"a raising callback: its error comes from perform, the other transfers go on",
       "local m = lcurl.multi() local n = 0 "
       "m:add_handle(lcurl.easy{url = HTTP .. '/bytes?n=10', "
       "writefunction = function() error('bad write') end}) "
       "m:add_handle(lcurl.easy{url = HTTP .. '/bytes?n=20', "
       "writefunction = function(d) n = n + #d end}) "
       "local errors = {} "
       "repeat local ok, left = pcall(m.perform, m) "
       "if not ok then errors[#errors + 1] = left:match('bad write') left = 1 end "
       "m:wait(100) until ok and left == 0 "
       "out = #errors .. '|' .. errors[1] .. '|' .. n",
       "1|bad write|20"},
      {"a callback cannot drive its own multi or close it",
       "local m = lcurl.multi() local got = {} "
       "m:add_handle(lcurl.easy{url = HTTP .. '/bytes?n=3', writefunction = function() "
       "for _, f in ipairs{m.perform, m.close, m.info_read} do "
       "local ok, msg = pcall(f, m) got[#got + 1] = msg:match('busy') end end}) "
       "repeat local left = m:perform() m:wait(100) until left == 0 "
       "out = table.concat(got, ',')",
       "busy,busy,busy"},
      {"multi setopt by name, constant and table; closing twice is harmless",
       "local m = lcurl.multi() m:setopt_maxconnects(2):setopt(lcurl.OPT_MULTI_PIPELINING, "
       "lcurl.PIPE_MULTIPLEX):setopt{max_total_connections = 3} "
       "local r, err = _G['lcurl.safe'].multi():setopt(9999, 1) "
       "m:close() m:close() local ok, msg = pcall(m.perform, m) "
       "out = err:name() .. '|' .. msg:match('closed')",
       "UNKNOWN_OPTION|closed"},
  });
}

// Progress callbacks run just when `noprogress` is false, and libcurl's default is true; the
// second row leaves it alone and expects no calls. The two kinds report an abort in different ways
// here, `xferinfofunction` by returning false and `progressfunction` by returning 1. The latter is
// set with a context, `'p:'`, which arrives as its first argument, and its counts are floats,
// hence `p:float`.
TEST_F(LcurlTest, CallbacksProgressAndPause) {
  // A paused write is not consumed: libcurl delivers the same data again after `PAUSE_CONT`, so
  // the first call must not add to `n`, or the total would exceed 50000. During `perform` the
  // progress callback is where the script can resume. The paused upload is instead resumed between
  // multi steps, with 500 steps as a cap against hanging. For the redirected POST, reading
  // `payload` moves `pos` from 1 to 8; the seek to offset 0 sets it to `0 + 1`, as Lua strings
  // count from 1, and the body can be sent again.
  RunRows({
      {"xferinfo answering false aborts; progress sees numbers",
       "local calls = 0 local e = lcurl.easy{url = HTTP .. '/slow?seconds=3', noprogress = false, "
       "writefunction = function() end, xferinfofunction = function(dt, dn, ut, un) "
       "calls = calls + 1 return false end} "
       "local ok, err = pcall(e.perform, e) local seen "
       "local e2 = lcurl.easy{url = HTTP .. '/slow?seconds=3', noprogress = false, "
       "writefunction = function() end} "
       "e2:setopt_progressfunction(function(ctx, dt, dn) seen = ctx .. math.type(dt) "
       "return 1 end, 'p:') local ok2, err2 = pcall(e2.perform, e2) "
       "out = err:name() .. '|' .. calls .. '|' .. err2:name() .. '|' .. seen",
       "ABORTED_BY_CALLBACK|1|ABORTED_BY_CALLBACK|p:float"},
      {"noprogress left on keeps the script's progress function quiet",
       "local calls = 0 fetch{url = HTTP .. '/q', "
       "xferinfofunction = function() calls = calls + 1 end} out = calls",
       "0"},
      {"a write pausing, resumed from the progress function",
       "local e e = lcurl.easy{url = HTTP .. '/bytes?n=50000', noprogress = false} "
       "local n, paused, resumed = 0, 0, 0 "
       "e:setopt_writefunction(function(d) if paused == 0 then paused = 1 "
       "return lcurl.WRITEFUNC_PAUSE end n = n + #d end) "
       "e:setopt_xferinfofunction(function() if paused == 1 and resumed == 0 then "
       "resumed = 1 e:pause(lcurl.PAUSE_CONT) end end) e:perform() "
       "out = n .. '|' .. paused .. resumed",
       "50000|11"},
      {"a read pausing in a multi, resumed between its steps",
       "local m = lcurl.multi() local sent, paused = false, false "
       "local e = lcurl.easy{url = HTTP .. '/up', upload = true, infilesize = 3} "
       "e:setopt_readfunction(function() if not paused then paused = true "
       "return lcurl.READFUNC_PAUSE end if sent then return nil end sent = true return 'abc' end) "
       "local parts = {} e:setopt_writefunction(function(d) parts[#parts + 1] = d end) "
       "m:add_handle(e) local steps, resumed = 0, 0 "
       "repeat local left = m:perform() steps = steps + 1 "
       "if paused and resumed == 0 then resumed = steps e:pause(lcurl.PAUSE_CONT) end "
       "m:wait(50) until left == 0 or steps > 500 "
       "out = cjson.decode(table.concat(parts)).body .. '|' .. tostring(resumed > 0)",
       "abc|true"},
      {"seek rewinds a body for a redirected POST; debug sees the request",
       "local body, pos, seeks, out_headers = 'payload', 1, {}, {} "
       "local e = lcurl.easy{url = HTTP .. '/redirect', post = true, postfieldsize = 7, "
       "followlocation = true, postredir = lcurl.REDIR_POST_ALL, verbose = true} "
       "e:setopt_readfunction(function(n) local s = body:sub(pos, pos + n - 1) pos = pos + #s "
       "return s end) "
       "e:setopt_seekfunction({seek = function(self, whence, off) "
       "seeks[#seeks + 1] = whence .. off pos = off + 1 return true end}) "
       "e:setopt_debugfunction(function(kind, data) if kind == lcurl.INFO_HEADER_OUT then "
       "out_headers[#out_headers + 1] = data:match('^%u+ %S+') end end) "
       "local parts = {} e:setopt_writefunction(function(d) parts[#parts + 1] = d end):perform() "
       "local j = cjson.decode(table.concat(parts)) "
       "out = j.method .. ':' .. j.body .. '|' .. table.concat(seeks, ',') .. '|' .. "
       "table.concat(out_headers, ',')",
       "POST:payload|set0|POST /redirect,POST /echo?from=redirect"},
  });
}

// Error objects made by `lcurl.error` must behave like raised ones: `a` is built by hand and `c`
// comes from a refused connection, yet they compare equal, while `a` and `b` differ in category
// and code. An unknown category name raises, so `bad` is false. The text form is category, name,
// libcurl's message and the number in parentheses, which ties this row to libcurl's wording.
TEST_F(LcurlTest, ErrorObjectsAndConstants) {
  // The constants are compared as numbers because scripts may store or combine them. `PAUSE_ALL`
  // is 5, the receive bit 1 plus the send bit 4, and both pause return values are 268435457, or
  // 0x10000001, far above any byte count a callback would return. `ERROR_FORM` is a string, the
  // category name itself. The order in the table must match the order in the expected text.
  RunRows({
      {"lcurl.error makes the objects the module raises",
       "local a = lcurl.error(lcurl.ERROR_EASY, lcurl.E_COULDNT_CONNECT) "
       "local b = lcurl.error(lcurl.ERROR_MULTI, lcurl.E_MULTI_BAD_EASY_HANDLE) "
       "local ok, c = pcall(function() lcurl.easy{url = 'http://127.0.0.1:1/'}:perform() end) "
       "local bad = pcall(lcurl.error, 'nope', 1) "
       "out = tostring(a == c) .. '|' .. tostring(a == b) .. '|' .. b:category() .. '|' .. "
       "b:name() .. '|' .. tostring(lcurl.error(lcurl.ERROR_SHARE, lcurl.E_SHARE_IN_USE)) .. "
       "'|' .. tostring(bad)",
       "true|false|CURL-MULTI|BAD_EASY_HANDLE|[CURL-SHARE][IN_USE] Share currently in use (2)|"
       "false"},
      {"the constant groups",
       "out = table.concat({lcurl.HTTP_VERSION_1_1, lcurl.AUTH_BASIC, lcurl.SSLVERSION_TLSv1_2, "
       "lcurl.PROTO_HTTPS, lcurl.READFUNC_PAUSE, lcurl.WRITEFUNC_PAUSE, lcurl.PAUSE_ALL, "
       "lcurl.LOCK_DATA_COOKIE, lcurl.ERROR_FORM}, ',')",
       "2,1,6,2,268435457,268435457,5,2,CURL-FORM"},
  });
}

// These rows cover the `cURL` module, whose easy handles wrap those of `lcurl`. Its multi's
// `perform` returns an iterator instead of a count, yielding a value, a kind and the easy handle.
// The test `easy == a` requires the iterator to hand back the wrapper the script added, not the
// core handle inside it. Data is appended because a body may arrive in several pieces.
TEST_F(LcurlTest, CurlModuleMultiFormAndShare) {
  // `collector` returns two functions, one that takes the body as it arrives and one that returns
  // what was gathered, so `body()` must be called after `perform`. In the post row the parts are
  // read by position as a, f and g; Lua promises no order for string keys in `pairs`, so the
  // result depends on the order in which `post` adds the fields. In the share row `a` has to
  // finish first, since its answer sets the cookie that `b` sends.
  RunRows({
      {"cURL.multi iterates over data and completions of wrapped handles",
       "local cURL = require 'cURL' local got = {} "
       "local a = cURL.easy{url = HTTP .. '/bytes?n=4'} "
       "local b = cURL.easy{url = HTTP .. '/bytes?n=6'} "
       "local m = cURL.multi():add_handle(a):add_handle(b) "
       "for data, kind, easy in m:perform() do local who = easy == a and 'a' or 'b' "
       "if kind == 'data' then got[who] = (got[who] or '') .. data "
       "elseif kind == 'done' then got[who .. 'done'] = true "
       "elseif kind == 'error' then got[who] = tostring(data) end end "
       "out = tostring(got.a) .. '|' .. tostring(got.b) .. '|' .. "
       "tostring(got.adone and got.bdone)",
       "xxxx|xxxxxx|true"},
      {"Easy:post with fields, a file and a buffer",
       "local cURL = require 'cURL' local write, body = cURL.utils.collector() "
       "cURL.easy{url = HTTP .. '/p'}:post{a = 'x', f = {file = CA, type = 'text/plain', "
       "name = 'ca.pem'}, g = {data = 'bytes', name = 'g.bin'}}:perform{writefunction = write} "
       "local p = cjson.decode(body()).parts "
       "out = p[1].name .. '=' .. p[1].data .. '|' .. p[2].filename .. '|' .. p[3].filename .. "
       "'=' .. p[3].data",
       "a=x|ca.pem|g.bin=bytes"},
      {"cURL.share and cURL.form are the core's; wrappers are unwrapped when passed",
       "local cURL = require 'cURL' local s = cURL.share{share = cURL.LOCK_DATA_COOKIE} "
       "local a = cURL.easy{url = HTTP .. '/setcookie?z=1', share = s, cookiefile = '', "
       "writefunction = function() end} a:perform() "
       "local write, body = cURL.utils.collector() "
       "local b = cURL.easy{url = HTTP .. '/x', share = s, cookiefile = '', "
       "httppost = cURL.form{k = 'v'}} b:perform{writefunction = write} "
       "local j = cjson.decode(body()) out = j.headers.cookie .. '|' .. j.parts[1].data",
       "z=1|v"},
  });
}

// The host's time limit reaches a script waiting in a multi handle, as it reaches a transfer.
TEST_F(LcurlTest, TheTimeLimitStopsAMultiWait) {
  Error e;
  // This test builds its own script object instead of using `RunRows`, because it needs a time
  // limit of its own and expects the run to fail.
  z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  // The limit has to be in place before `RunString`, which runs the whole chunk in one call.
  s.SetLimitsForTest(0, 1000000000);
  // The server holds its answer for 8 seconds and `wait(8000)` may sleep just as long, so nearly
  // all the time passes inside one native call, with no Lua code running. A limit checked just
  // between Lua instructions would be noticed only after that call returned. The address is
  // spliced in from `server_`, so the chunk does not rely on the `HTTP` global that the rows use.
  const std::string chunk = "local m = lcurl.multi() m:add_handle(lcurl.easy{url = '" +
                            server_->http +
                            "/slow?seconds=8', writefunction = function() end}) "
                            "repeat local left = m:perform() m:wait(8000) until left == 0";
  // Without the limit the loop would end normally once the slow answer arrived, so a false return
  // is the first sign that the script was stopped.
  EXPECT_FALSE(s.RunString(chunk.c_str(), &e));
  // `rfind` with position 0 can match at the very start or not at all, which makes this a prefix
  // test; the rest of the message may vary.
  EXPECT_EQ(e.FmtText().ToString().rfind("Script ran over time limit", 0), 0u)
      << e.FmtText().ToString();
  // The message alone would not show when the script was stopped, as the limit could also be
  // reported after the wait had run its full length. The bound is five times the limit set above,
  // which leaves room for a slow machine.
  EXPECT_LT(s.Elapsed(), 5000000000);
}

}  // namespace
