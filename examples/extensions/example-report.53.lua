-- A client-side extension that reports each command the client ran as one line of JSON (the
-- cjson module), after the command is done.
local cjson = require("cjson")

function postCommand()
  local Client = Tavro.Core.Client
  Client.ClientMsg(cjson.encode({
    command = Client.GetVar("func"),
    arguments = Client.GetVar("argc"),
    user = Client.GetVar("user"),
  }))
  return Client.Action.PASS
end
