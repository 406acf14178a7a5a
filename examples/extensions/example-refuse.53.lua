-- A client-side extension that refuses commands this workspace must never send: its preCommand
-- hook tells the user why and answers FAIL, so the client does not send the command.
local refused = { obliterate = true, ["delete"] = true }

function preCommand()
  local command = Tavro.Core.Client.GetVar("func")
  if refused[command] then
    Tavro.Core.Client.ClientError("'" .. command .. "' is not run from this workspace")
    return Tavro.Core.Client.Action.FAIL
  end
  return Tavro.Core.Client.Action.PASS
end
