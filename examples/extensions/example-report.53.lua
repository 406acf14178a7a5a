-- A client-side extension that reports each command the client runs as one line of JSON (the
-- cjson module), once the command is sent: from the second command of a connection on, before the
-- command's output.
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
