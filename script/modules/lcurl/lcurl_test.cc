// The lcurl modules and the cURL texts as scripts see them in a real state, against the loopback
// HTTP/HTTPS echo server of testserver/http_server.py.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "script/engine/z7script.h"
#include "script/modules/lcurl/testing/lcurl_fixture.h"

namespace {

using script::testing::LcurlTest;

// Both variants must be there as globals and through require, and be two different tables. The
// version is looked up with a plain find, as its dots would be wildcards in a pattern.
TEST_F(LcurlTest, ModulesAreLoadedInEveryState) {
  const char* chunk =
      "out = type(lcurl.easy) .. '|' .. tostring(require 'lcurl' == lcurl) .. '|' .. "
      "tostring(require 'lcurl.safe' == _G['lcurl.safe']) .. '|' .. "
      "tostring(lcurl ~= _G['lcurl.safe']) .. '|' .. tostring(lcurl.version():find("
      "lcurl.version_info('version'), 1, true) ~= nil) .. '|' .. "
      "tostring(lcurl.version_info().protocols.https)";
  // The same chunk runs at two API levels and must give the same answer; the trace names the level
  // that failed.
  for (int level : {z7script::kApiLevelExtensions, 1}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(Run(chunk, level), "function|true|true|true|true|true");
  }
}

// Each row has a name, a chunk and the text the chunk must leave in out. The server echoes the
// request as JSON, so most rows check what was really sent. fetch answers the decoded reply, the
// handle and the raw body; rows that build their own handle collect the body in a write function.
TEST_F(LcurlTest, Transfers) {
  // The doubled backslash makes Lua see \0, so 'a\0b=1' is 5 bytes, and a body cut at the NUL
  // would show as 1. The upload's context table is passed first to the read function, which hands
  // out 'abc', 'def' and then an empty string to end the body. libcurl delivers at most 16384
  // bytes per write call, so 70000 bytes need at least five, and the sink has to add them up. In
  // the nobody row n stays 0 until httpget brings the body back, then reaches 10.
  RunRows({
      {"GET with the information getters",
       "local j, e, body = fetch{url = HTTP .. '/echo?x=1'} "
       "out = j.method .. ' ' .. j.path .. ' ' .. e:getinfo_response_code() .. ' ' .. "
       "e:getinfo(lcurl.INFO_CONTENT_TYPE) .. ' ' .. "
       "tostring(e:getinfo_size_download() == #body and #body > 0) .. ' ' .. "
       "tostring(e:getinfo_effective_url() == HTTP .. '/echo?x=1') .. ' ' .. "
       "math.type(e:getinfo_total_time())",
       "GET /echo?x=1 200 application/json true true float"},
      {"POST of bytes with a NUL",
       "local j = fetch{url = HTTP .. '/p', postfields = 'a\\0b=1'} "
       "out = j.method .. '|' .. #j.body .. '|' .. tostring(j.body == 'a\\0b=1') .. '|' .. "
       "j.headers['content-length']",
       "POST|5|true|5"},
      {"headers and user agent",
       "local j = fetch{url = HTTP, httpheader = {'X-One: 1', 'X-Two: two'}, useragent = 'ua/1'} "
       "out = j.headers['x-one'] .. j.headers['x-two'] .. j.headers['user-agent']",
       "1twoua/1"},
      {"a header list replaced drops the old one",
       "local e = lcurl.easy{httpheader = {'X-Old: 1'}} "
       "e:setopt_httpheader{'X-New: 2'} local parts = {} "
       "e:setopt{url = HTTP, writefunction = function(d) parts[#parts + 1] = d end}:perform() "
       "local j = cjson.decode(table.concat(parts)) "
       "out = tostring(j.headers['x-old']) .. '|' .. j.headers['x-new']",
       "nil|2"},
      {"redirect not followed, then followed",
       "local e = lcurl.easy{url = HTTP .. '/redirect', writefunction = function() end} "
       "e:perform() local first = e:getinfo_response_code() "
       "local j, f = fetch{url = HTTP .. '/redirect', followlocation = true} "
       "out = first .. ' ' .. f:getinfo_response_code() .. ' ' .. j.path .. ' ' .. "
       "tostring(f:getinfo_effective_url() == HTTP .. '/echo?from=redirect')",
       "302 200 /echo?from=redirect true"},
      {"custom request and the OPT constants",
       "local parts = {} local e = lcurl.easy() "
       "e:setopt(lcurl.OPT_URL, HTTP .. '/c'):setopt(lcurl.OPT_CUSTOMREQUEST, 'FROB')"
       ":setopt('writefunction', function(d) parts[#parts + 1] = d end):perform() "
       "out = cjson.decode(table.concat(parts)).method",
       "FROB"},
      {"upload through a read function with a context",
       "local pieces = {'abc', 'def', ''} local asked "
       "local e = lcurl.easy{url = HTTP .. '/u', upload = true} "
       "e:setopt_readfunction(function(ctx, size) asked = size return table.remove(ctx, 1) end, "
       "pieces) "
       "local parts = {} e:setopt_writefunction(function(d) parts[#parts + 1] = d end) "
       "e:perform() local j = cjson.decode(table.concat(parts)) "
       "out = j.method .. '|' .. j.body .. '|' .. tostring(asked > 0)",
       "PUT|abcdef|true"},
      {"write to an object's write method; headers to a function",
       "local sink = {n = 0} function sink:write(d) self.n = self.n + #d end "
       "local status "
       "lcurl.easy{url = HTTP .. '/bytes?n=70000', writefunction = sink, "
       "headerfunction = function(h) status = status or h end}:perform() "
       "out = sink.n .. '|' .. status",
       "70000|HTTP/1.1 200 OK\r\n"},
      {"nobody and httpget",
       "local n = 0 local e = lcurl.easy{url = HTTP .. '/bytes?n=10', nobody = true, "
       "writefunction = function(d) n = n + #d end} e:perform() local head = n "
       "e:setopt_httpget(true):perform() out = head .. '|' .. n",
       "0|10"},
      {"escape and unescape keep every byte",
       "local e = lcurl.easy() local s = e:escape('a b&/\\0z') "
       "out = s .. '|' .. tostring(e:unescape(s) == 'a b&/\\0z')",
       "a%20b%26%2F%00z|true"},
  });
}

// Three kinds of failure are told apart. What libcurl reports is an error object, raised by lcurl
// and returned after nil by lcurl.safe. A value of the wrong kind, or a closed handle, is a plain
// string error in both variants. A bad option in the constructor's table fails the constructor
// itself, so safe.easy answers nil and no handle.
TEST_F(LcurlTest, Failures) {
  // The slow reply takes 4 seconds against a time-out of 1, so the time-out comes first. Matching
  // from 'option' or 'lcurl' on drops the position Lua puts before a string error. After reset the
  // URL is gone as well, so perform fails before any data could reach the old write function, and
  // n stays 0.
  RunRows({
      {"the time-out error's fields",
       "local e = lcurl.easy{url = HTTP .. '/slow?seconds=4', timeout = 1, "
       "writefunction = function() end} "
       "local ok, err = pcall(e.perform, e) "
       "out = tostring(ok) .. '|' .. tostring(err:no() == lcurl.E_OPERATION_TIMEDOUT) .. '|' .. "
       "err:no() .. '|' .. err:name() .. '|' .. err:category() .. '|' .. err:msg() .. '|' .. "
       "tostring(err)",
       "false|true|28|OPERATION_TIMEDOUT|CURL-EASY|Timeout was reached|"
       "[CURL-EASY][OPERATION_TIMEDOUT] Timeout was reached (28)"},
      {"lcurl.safe answers nil and the error",
       "local safe = _G['lcurl.safe'] "
       "local e = safe.easy{url = HTTP .. '/slow?seconds=4', timeout = 1, "
       "writefunction = function() end} "
       "local r, err = e:perform() "
       "local r2, err2 = safe.easy{nosuchoption = 1} "
       "local r3, err3 = e:setopt(12345, 1) "
       "out = tostring(r) .. '|' .. err:name() .. '|' .. tostring(r2) .. '|' .. err2:name() .. "
       "'|' .. tostring(r3) .. '|' .. err3:name()",
       "nil|OPERATION_TIMEDOUT|nil|UNKNOWN_OPTION|nil|UNKNOWN_OPTION"},
      {"lcurl raises where lcurl.safe answers",
       "local ok, err = pcall(lcurl.easy, {nosuchoption = 1}) "
       "out = tostring(ok) .. '|' .. tostring(err)",
       "false|[CURL-EASY][UNKNOWN_OPTION] An unknown option was passed in to libcurl (48)"},
      {"nothing listening",
       "local ok, err = pcall(function() lcurl.easy{url = 'http://127.0.0.1:1/'}:perform() end) "
       "out = err:name()",
       "COULDNT_CONNECT"},
      {"values of the wrong kind are script errors, in the safe variant too",
       "local safe = _G['lcurl.safe'] local e = safe.easy() local got = {} "
       "for _, f in ipairs{function() e:setopt_url(5) end, "
       "function() e:setopt_url('http://a\\0b') end, "
       "function() e:setopt_timeout('soon') end, "
       "function() e:setopt_httpheader{'X: 1', {}} end, "
       "function() e:setopt_writefunction(42) end} do "
       "local ok, msg = pcall(f) got[#got + 1] = tostring(ok) .. ':' .. "
       "msg:match('option .*') end "
       "out = table.concat(got, '|')",
       "false:option 'url' expects a string, got number|"
       "false:option 'url' holds a NUL byte|"
       "false:option 'timeout' expects a boolean or an integer, got string|"
       "false:option 'httpheader' expects a string, got table|"
       "false:option 'writefunction' expects a function or an object with a 'write' method, got "
       "number"},
      {"a closed handle refuses use; closing twice is harmless",
       "local e = lcurl.easy{url = HTTP} e:close() e:close() "
       "local ok, msg = pcall(e.perform, e) out = tostring(ok) .. '|' .. msg:match('lcurl.*')",
       "false|lcurl.easy: the handle is closed"},
      {"reset forgets the options and callbacks",
       "local n = 0 local e = lcurl.easy{url = HTTP, writefunction = function() n = n + 1 end} "
       "e:reset() local ok, err = pcall(e.perform, e) out = err:name() .. '|' .. n",
       "URL_MALFORMAT|0"},
  });
}

// The server's certificate is accepted only through the CA given as cainfo, so the first and last
// rows fail in the peer check.
TEST_F(LcurlTest, Https) {
  // The last row turns off just the host name check: the chain is still verified, and without
  // cainfo it fails as in the first row. Only with both checks off does the third row get through
  // without the CA.
  RunRows({
      {"refused without the CA",
       "local ok, err = pcall(fetch, {url = HTTPS .. '/s'}) out = tostring(ok) .. '|' .. "
       "err:name()",
       "false|PEER_FAILED_VERIFICATION"},
      {"accepted with the CA",
       "local j, e = fetch{url = HTTPS .. '/s', cainfo = CA} out = j.path .. '|' .. "
       "e:getinfo_response_code()",
       "/s|200"},
      {"accepted when the script turns verification off",
       "local j = fetch{url = HTTPS .. '/s', ssl_verifypeer = false, ssl_verifyhost = false} "
       "out = j.path",
       "/s"},
      {"a host check alone still needs a trusted chain",
       "local ok, err = pcall(fetch, {url = HTTPS, ssl_verifyhost = false}) out = err:name()",
       "PEER_FAILED_VERIFICATION"},
  });
}

// A Lua error in a callback never unwinds through libcurl: the transfer is aborted and the very
// error value is raised from perform, after which the handle works again.
TEST_F(LcurlTest, CallbackErrorsSurfaceAfterPerform) {
  // A body of 300000 bytes takes many write calls, so a count of 1 shows that the first error
  // stopped the transfer, and the full count afterwards that the handle is usable again. Comparing
  // with token proves that the same table comes out, not a copy or its text. For a body of 100
  // bytes the answers false, 1 and 101 all differ from the size given and end as WRITE_ERROR,
  // while a string is a script error. In the last row e is declared before it is assigned so that
  // the callback can see it.
  RunRows({
      {"a raising write function",
       "local calls = 0 local e = lcurl.easy{url = HTTP .. '/bytes?n=300000', "
       "writefunction = function() calls = calls + 1 error('stop here') end} "
       "local ok, msg = pcall(e.perform, e) "
       "local n = 0 e:setopt_writefunction(function(d) n = n + #d end):perform() "
       "out = tostring(ok) .. '|' .. msg:match('stop here') .. '|' .. calls .. '|' .. n",
       "false|stop here|1|300000"},
      {"the error value is passed on as it is, also from lcurl.safe",
       "local token = {} local e = _G['lcurl.safe'].easy{url = HTTP, "
       "headerfunction = function() error(token) end, writefunction = function() end} "
       "local ok, err = pcall(e.perform, e) out = tostring(ok) .. '|' .. tostring(err == token)",
       "false|true"},
      {"a raising read function",
       "local e = lcurl.easy{url = HTTP, upload = true, writefunction = function() end, "
       "readfunction = function() error('no data') end} "
       "local ok, msg = pcall(e.perform, e) out = tostring(ok) .. '|' .. msg:match('no data')",
       "false|no data"},
      {"a read function answering more than asked",
       "local e = lcurl.easy{url = HTTP, upload = true, writefunction = function() end, "
       "readfunction = function(n) return string.rep('y', n + 1) end} "
       "local ok, msg = pcall(e.perform, e) out = tostring(ok) .. '|' .. "
       "tostring(msg:find('readfunction returned', 1, true) ~= nil)",
       "false|true"},
      {"write answers: false, a short count, a count too large, a string",
       "local got = {} for _, answer in ipairs{false, 1, 101, 'yes'} do "
       "local e = lcurl.easy{url = HTTP .. '/bytes?n=100', "
       "writefunction = function() return answer end} "
       "local ok, err = pcall(e.perform, e) "
       "got[#got + 1] = tostring(ok) .. ':' .. (type(err) == 'string' and "
       "err:match('returned a %a+') or err:name()) end "
       "out = table.concat(got, '|')",
       "false:WRITE_ERROR|false:WRITE_ERROR|false:WRITE_ERROR|false:returned a string"},
      {"inside a coroutine: callbacks run, a yield from one is an error",
       "local n = 0 local e = lcurl.easy{url = HTTP .. '/bytes?n=20', "
       "writefunction = function(d) n = n + #d end} "
       "coroutine.wrap(function() e:perform() end)() "
       "e:setopt_writefunction(function() coroutine.yield() end) "
       "local ok, msg = coroutine.resume(coroutine.create(function() return e:perform() end)) "
       "out = n .. '|' .. tostring(ok) .. '|' .. msg:match('attempt to yield .*')",
       "20|false|attempt to yield across a C-call boundary"},
      {"closing or changing the handle from its own callback is refused",
       "local got = {} for _, act in ipairs{'close', 'reset', 'perform', 'header'} do "
       "local e e = lcurl.easy{url = HTTP .. '/bytes?n=50', writefunction = function() "
       "if act == 'header' then e:setopt_httpheader{'X: 1'} else e[act](e) end end} "
       "local ok, msg = pcall(e.perform, e) got[#got + 1] = msg:match('handle is %a+') end "
       "out = table.concat(got, '|')",
       "handle is busy|handle is busy|handle is busy|handle is busy"},
  });
}

// A script's transfer never reads the host's standard input: a body nobody supplied is empty.
TEST_F(LcurlTest, AnUploadWithoutAReadFunctionSendsNothing) {
  // Standard input is replaced by a pipe holding ten known bytes. libcurl's default read callback
  // reads stdin, so if it were ever used, those bytes would end up in a request and be gone from
  // the pipe.
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(write(input[1], "host input", 10), 10);
  // With the write end closed, a read past the ten bytes meets the end of the file instead of
  // blocking the test.
  close(input[1]);
  const int saved = dup(STDIN_FILENO);
  dup2(input[0], STDIN_FILENO);
  close(input[0]);
  // Covers a POST without a body, an upload that never had a read function, and one whose read
  // function is taken away with nil. The third must also fall back to an empty body, not to
  // libcurl's default.
  const std::string out = Run(
      "local got = {} for _, opts in ipairs{{post = true}, {upload = true}, "
      "{upload = true, readfunction = function() return 'x' end}} do "
      "opts.url = HTTP .. '/in' local e = lcurl.easy(opts) "
      "if opts.readfunction then e:setopt_readfunction(nil) end "
      "local parts = {} e:setopt_writefunction(function(d) parts[#parts + 1] = d end):perform() "
      "local j = cjson.decode(table.concat(parts)) got[#got + 1] = j.method .. ':' .. j.body end "
      "out = table.concat(got, '|')");
  // What is still in the pipe is read before the real stdin is put back. The expectations come
  // last, so stdin is restored whatever they find.
  char left[16] = {};
  const ssize_t n = read(STDIN_FILENO, left, sizeof left - 1);
  dup2(saved, STDIN_FILENO);
  close(saved);
  EXPECT_EQ(out, "POST:|PUT:|PUT:");
  // All ten bytes must still be there; a failed read gives -1, which counts as an empty string.
  EXPECT_EQ(std::string(left, n > 0 ? static_cast<size_t>(n) : 0), "host input");
}

// The engine's time limit stops a script waiting on a transfer that does not move, as it stops one
// running Lua code.
TEST_F(LcurlTest, TheTimeLimitStopsAStalledTransfer) {
  // The test makes its own state, because the limit has to be set on it before the chunk runs.
  Error e;
  z7script s(z7script::kEngineLua53, z7script::kApiLevelExtensions, &e);
  s.SetLimitsForTest(0, 1000000000);
  // The reply is held back for 8 seconds and the script sets no time-out of its own, so the
  // engine's limit is what has to end the wait.
  const std::string chunk = "lcurl.easy{url = '" + server_->http +
                            "/slow?seconds=8', writefunction = function() end}:perform() "
                            "after = true";
  EXPECT_FALSE(s.RunString(chunk.c_str(), &e));
  // rfind from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(e.FmtText().ToString().rfind("Script ran over time limit", 0), 0u)
      << e.FmtText().ToString();
  // Leaves room for a slow machine, at five times the limit, yet fails if the limit is noticed far
  // too late.
  EXPECT_LT(s.Elapsed(), 5000000000);
}

// A callback that refers to its own handle must not keep the handle alive.
TEST_F(LcurlTest, HandlesReferredToByTheirCallbacksAreCollected) {
  // The callback holds the handle as an upvalue and the handle holds the callback in its user
  // value table. The collector can free such a cycle, but not if the callback were anchored in the
  // registry. Two collections are needed: an object with a finalizer leaves a table with weak keys
  // only in the cycle after its finalizer ran.
  EXPECT_EQ(Run("local weak = setmetatable({}, {__mode = 'k'}) "
                "do local e = lcurl.easy() e:setopt_writefunction(function() return e end) "
                "weak[e] = true end "
                "collectgarbage() collectgarbage() out = tostring(next(weak) == nil)"),
            "true");
}

// The last searcher is called directly to see the chunk name it answers, which must be an
// @Internal/ name for each text. The other rows use the modules as a script would, on top of
// lcurl.
TEST_F(LcurlTest, CurlTextsComeFromTheProgram) {
  // In the second row perform takes a table of further options and answers the handle, so the
  // chain ends with the same object it began with. header_list puts the ready-made lines first and
  // then the named ones in order of name: B is written before A but comes out after it, and its
  // two values become two lines. parse_header trims the spaces and the line end around the value,
  // and answers nil for a status line, which has no name and value.
  RunRows({
      {"the four texts and their chunk names",
       "package.path = '' local got = {} "
       "for _, name in ipairs{'cURL', 'cURL.safe', 'cURL.utils', 'cURL.impl.cURL'} do "
       "local loader, chunk = package.searchers[#package.searchers](name) "
       "got[#got + 1] = type(require(name)) .. ':' .. chunk end "
       "out = table.concat(got, '|')",
       "table:@Internal/cURL|table:@Internal/cURL.safe|table:@Internal/cURL.utils|"
       "function:@Internal/cURL.impl.cURL"},
      {"easy with a table, perform with a write function, chained calls",
       "local cURL = require 'cURL' local write, body = cURL.utils.collector() "
       "local e = cURL.easy{url = HTTP .. '/t', httpheader = cURL.utils.header_list{['X-A'] = 1}} "
       "local same = e:setopt_useragent('w/2'):perform{writefunction = write} "
       "local j = cjson.decode(body()) "
       "out = tostring(same == e) .. '|' .. j.headers['x-a'] .. '|' .. j.headers['user-agent'] .. "
       "'|' .. e:getinfo_response_code() .. '|' .. tostring(cURL.OPT_URL == lcurl.OPT_URL)",
       "true|1|w/2|200|true"},
      {"cURL raises, cURL.safe answers nil and the error",
       "local cURL, safe = require 'cURL', require 'cURL.safe' "
       "local opts = {url = HTTP .. '/slow?seconds=4', timeout = 1, "
       "writefunction = function() end} "
       "local ok, err = pcall(function() return cURL.easy(opts):perform() end) "
       "local r, err2 = safe.easy(opts):perform() "
       "out = tostring(ok) .. '|' .. err:name() .. '|' .. tostring(r) .. '|' .. err2:name()",
       "false|OPERATION_TIMEDOUT|nil|OPERATION_TIMEDOUT"},
      {"header helpers",
       "local u = require 'cURL.utils' "
       "out = table.concat(u.header_list{'Raw: 0', B = {'1', '2'}, A = 'x'}, ',') .. '|' .. "
       "table.concat({u.parse_header('Content-Type:  text/plain \\r\\n')}, '=') .. '|' .. "
       "tostring(u.parse_header('HTTP/1.1 200 OK\\r\\n'))",
       "Raw: 0,A: x,B: 1,B: 2|Content-Type=text/plain|nil"},
  });
}

}  // namespace
