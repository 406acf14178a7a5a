-- The body of cURL and cURL.safe: given an lcurl core module, the cURL module over it. Handles are
-- wrappers whose methods forward to the core's handle (a method answering the core handle answers
-- the wrapper, so calls chain); perform takes options for the transfer it starts.
local utils = require("cURL.utils")

return function(core)
  local cURL = {}
  for name, value in pairs(core) do
    if type(name) == "string" and (name:match("^E_") or name:match("^OPT_") or
                                   name:match("^INFO_")) then
      cURL[name] = value
    end
  end
  cURL.version = core.version
  cURL.version_info = core.version_info
  cURL.utils = utils

  local HANDLE = {}
  local Easy = {}

  local function forward(method)
    return function(self, ...)
      local handle = rawget(self, HANDLE)
      local function answer(first, ...)
        if rawequal(first, handle) then return self end
        return first, ...
      end
      return answer(method(handle, ...))
    end
  end

  local meta = {
    __index = function(self, key)
      local own = Easy[key]
      if own ~= nil then return own end
      local value = rawget(self, HANDLE)[key]
      if type(value) == "function" then return forward(value) end
      return value
    end,
    __tostring = function(self)
      return "cURL.easy: " .. tostring(rawget(self, HANDLE))
    end,
    __metatable = "cURL.easy",
  }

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

  -- easy([options]): a new handle with the options of the table set.
  function cURL.easy(options)
    local handle, err = core.easy(options)
    if not handle then return nil, err end
    return setmetatable({[HANDLE] = handle}, meta)
  end
  cURL.easy_init = cURL.easy

  return cURL
end
