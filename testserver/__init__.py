"""Scripted server for the wire protocol, written from the wire format alone (it shares no code with the
client). See README.md for the run modes and how a test writes a handler table."""

from .codec import (MALFORMED_FRAMES, MAX_BODY, MIN_BODY, CodecError, FrameReader, Message, encode_body,
                    encode_var, frame, frame_body, parse_body, raw_frame)
from .recorder import Recorder
from .replay import Replay, build, send_repeated
from .server import TestServer, serve_pipes
from .session import (DEFAULT_SERVER_VARS, HOST_KEY_UNKNOWN, HOST_KEY_UNKNOWN_CODE, UNKNOWN_COMMAND,
                      UNKNOWN_COMMAND_CODE, ClientClosed, Command, Config, ScriptError, Session, message_code, message_vars,
                      release_only, steps, unknown_command)
from .stream import ConnectionClosed

__all__ = [
    "MALFORMED_FRAMES", "MAX_BODY", "MIN_BODY", "CodecError", "FrameReader", "Message", "encode_body",
    "encode_var", "frame", "frame_body", "parse_body", "raw_frame", "Recorder", "Replay", "build",
    "send_repeated", "TestServer", "serve_pipes", "DEFAULT_SERVER_VARS", "Command", "Config", "ScriptError",
    "Session", "message_code", "message_vars", "release_only", "steps", "unknown_command", "ConnectionClosed",
    "ClientClosed",
    "HOST_KEY_UNKNOWN", "HOST_KEY_UNKNOWN_CODE", "UNKNOWN_COMMAND", "UNKNOWN_COMMAND_CODE",
]

# The file services' vocabulary and the demo register their scenarios when the package is loaded.
from . import files  # noqa: E402,F401
from . import demo  # noqa: E402,F401
