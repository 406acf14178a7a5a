// The whole Lua binding helper in one include.
#pragma once

#include "script/luabind/call.h"
#include "script/luabind/core.h"
#include "script/luabind/module.h"
#include "script/luabind/object.h"
#include "script/luabind/tables.h"
#include "script/luabind/textcache.h"
