-- The body of cURL and cURL.safe: given an lcurl core module, the cURL module over it. Easy and
-- multi handles are wrappers whose methods forward to the core's handle (a method answering the
-- core handle answers the wrapper, so calls chain; wrappers given as arguments are unwrapped);
-- perform takes options for the transfer it starts, post a table of form fields, and a multi's
-- perform is an iterator over what its transfers receive.
local utils = require("cURL.utils")

return function(core)
  local cURL = {}
  for name, value in pairs(core) do
    if type(name) == "string" and name:match("^[A-Z]") then cURL[name] = value end
  end
  cURL.version = core.version
  cURL.version_info = core.version_info
  cURL.error = core.error
  cURL.utils = utils

  local HANDLE = {}
  -- Core handle -> wrapper, so info_read can answer the wrapper the script added.
  local wrappers = setmetatable({}, {__mode = "kv"})

  local function unwrap(v)
    if type(v) == "table" then
      local h = rawget(v, HANDLE)
      if h ~= nil then return h end
    end
    return v
  end

  local function unwrapAll(...)
    local n = select("#", ...)
    if n == 0 then return end
    local args = {...}
    for i = 1, n do args[i] = unwrap(args[i]) end
    return table.unpack(args, 1, n)
  end

  local function forward(method)
    return function(self, ...)
      local handle = rawget(self, HANDLE)
      local function answer(first, ...)
        if rawequal(first, handle) then return self end
        if first ~= nil and wrappers[first] then return wrappers[first], ... end
        return first, ...
      end
      return answer(method(handle, unwrapAll(...)))
    end
  end

  local function wrapperType(own, name)
    return {
      __index = function(self, key)
        local value = own[key]
        if value ~= nil then return value end
        value = rawget(self, HANDLE)[key]
        if type(value) == "function" then return forward(value) end
        return value
      end,
      __tostring = function(self) return name .. ": " .. tostring(rawget(self, HANDLE)) end,
      __metatable = name,
    }
  end

  local function wrap(handle, meta)
    local w = setmetatable({[HANDLE] = handle}, meta)
    wrappers[handle] = w
    return w
  end

  -- Form fields from a table: name = text, or name = {file = path[, type][, name]}, or
  -- name = {data = bytes, name = filename[, type]}; a field's optional headers table goes along.
  local function fill(form, fields)
    local names = {}
    for k in pairs(fields) do names[#names + 1] = k end
    table.sort(names, function(a, b) return tostring(a) < tostring(b) end)
    for _, k in ipairs(names) do
      local v = fields[k]
      local ok, err
      if type(v) == "table" then
        if v.file then
          ok, err = form:add_file(k, v.file, v.type, v.name, v.headers)
        elseif v.data then
          ok, err = form:add_buffer(k, v.name or k, v.data, v.type, v.headers)
        else
          ok, err = form:add_content(k, tostring(v[1] or v.content or ""), v.type, v.headers)
        end
      else
        ok, err = form:add_content(k, tostring(v))
      end
      if not ok then return nil, err end
    end
    return form
  end

  -- form([fields]): a core form, with the fields of the table added.
  function cURL.form(fields)
    local form, err = core.form()
    if not form then return nil, err end
    if fields ~= nil then return fill(form, fields) end
    return form
  end

  -- share([options]): a core share handle.
  function cURL.share(options)
    return core.share(options)
  end

  -- Easy handles.
  local Easy = {}
  local easyMeta = wrapperType(Easy, "cURL.easy")

  -- The core handle under the wrapper.
  function Easy:handle()
    return rawget(self, HANDLE)
  end

  -- perform([options]): sets the options (kept for later transfers, as setopt keeps them), then
  -- runs the transfer; answers the handle.
  function Easy:perform(options)
    local handle = rawget(self, HANDLE)
    if options ~= nil then
      local ok, err = handle:setopt(options)
      if not ok then return nil, err end
    end
    local ok, err = handle:perform()
    if not ok then return nil, err end
    return self
  end

  -- post(fields): posts the fields as multipart/form-data on the next perform.
  function Easy:post(fields)
    local form, err = cURL.form(fields)
    if not form then return nil, err end
    local ok, err2 = rawget(self, HANDLE):setopt_httppost(form)
    if not ok then return nil, err2 end
    return self
  end

  -- easy([options]): a new handle with the options of the table set.
  function cURL.easy(options)
    local handle, err = core.easy(options)
    if not handle then return nil, err end
    return wrap(handle, easyMeta)
  end
  cURL.easy_init = cURL.easy

  -- Multi handles.
  local Multi = {}
  local multiMeta = wrapperType(Multi, "cURL.multi")

  function Multi:handle()
    return rawget(self, HANDLE)
  end

  -- add_handle(easy): the multi's iterator takes over the handle's write and header functions.
  function Multi:add_handle(easy)
    local handle = unwrap(easy)
    local ok, err = handle:setopt{
      writefunction = function(d) local q = rawget(self, "queue") q[#q + 1] = {d, "data", easy} end,
      headerfunction = function(h) local q = rawget(self, "queue") q[#q + 1] = {h, "header", easy} end,
    }
    if not ok then return nil, err end
    ok, err = rawget(self, HANDLE):add_handle(handle)
    if not ok then return nil, err end
    rawget(self, "easies")[unwrap(easy)] = easy
    return self
  end

  function Multi:remove_handle(easy)
    local ok, err = rawget(self, HANDLE):remove_handle(unwrap(easy))
    if not ok then return nil, err end
    rawget(self, "easies")[unwrap(easy)] = nil
    return self
  end

  -- iperform(): an iterator over (data, kind, easy), kind being "data", "header", "done" (data is
  -- true) or "error" (data is the error); it removes each finished handle. The loop ends when every transfer has finished.
  function Multi:iperform()
    local multi = rawget(self, HANDLE)
    local queue, first = {}, 1
    rawset(self, "queue", queue)
    local running = -1
    return function()
      while true do
        if first <= #queue then
          local item = queue[first]
          first = first + 1
          return item[1], item[2], item[3]
        end
        queue, first = {}, 1
        rawset(self, "queue", queue)
        while true do
          local handle, ok, err = multi:info_read(true)
          if handle == 0 then break end
          local easy = rawget(self, "easies")[handle] or handle
          rawget(self, "easies")[handle] = nil
          queue[#queue + 1] = ok and {true, "done", easy} or {err, "error", easy}
        end
        if #queue == 0 then
          if running == 0 then return nil end
          local n, err = multi:perform()
          if not n then return nil, err end
          running = n
          if n > 0 and #queue == 0 then multi:wait(1000) end
        end
      end
    end
  end
  Multi.perform = Multi.iperform

  -- multi([options]): a new multi handle.
  function cURL.multi(options)
    local handle, err = core.multi(options)
    if not handle then return nil, err end
    local w = wrap(handle, multiMeta)
    rawset(w, "easies", {})
    rawset(w, "queue", {})
    return w
  end
  cURL.multi_init = cURL.multi

  return cURL
end
