-- Small helpers for scripts using cURL: callables, a body collector, header lists.
local utils = {}

-- True for a function or a value with a __call metamethod.
function utils.is_callable(v)
  if type(v) == "function" then return true end
  local meta = getmetatable(v)
  return type(meta) == "table" and meta.__call ~= nil
end

-- A write function that keeps every piece it is given, and a function answering them joined.
function utils.collector()
  local parts = {}
  local function write(data)
    parts[#parts + 1] = data
    return true
  end
  local function result()
    return table.concat(parts)
  end
  return write, result
end

-- The "Name: value" lines of a header table: its array part as given, then its named entries in
-- name order (a name with a list of values gives one line per value).
function utils.header_list(headers)
  local out, names = {}, {}
  for i = 1, #headers do out[#out + 1] = tostring(headers[i]) end
  for k in pairs(headers) do
    if type(k) == "string" then names[#names + 1] = k end
  end
  table.sort(names)
  for _, name in ipairs(names) do
    local v = headers[name]
    if type(v) == "table" then
      for _, one in ipairs(v) do out[#out + 1] = name .. ": " .. tostring(one) end
    else
      out[#out + 1] = name .. ": " .. tostring(v)
    end
  end
  return out
end

-- The name and value of one received header line, or nil for a status line or the blank end.
function utils.parse_header(line)
  local name, value = line:match("^([^%s:]+):%s*(.-)%s*$")
  return name, value
end

return utils
