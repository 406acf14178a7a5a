# Type stub of the Z7API extension module: its function and its five types with their methods and
# attribute rows (the module's exception "Z7API.Error" lives in the module's state, not among its names). Writable rows are plain annotations; read-only rows are properties.
# test_delivery.py fails when these names and the built module's differ.

from typing import Any

def identify() -> str:
    """Identify module version"""

def dvcs_init(user: str | None = None, client: str | None = None, directory: str | None = None,
              port: str | None = None, casesensitive: bool | None = None,
              unicode: bool | None = None) -> list[str]:
    """Initialize local server"""

def dvcs_clone(user: str | None = None, client: str | None = None, directory: str | None = None,
               depth: int = 0, verbose: bool | None = None, port: str | None = None,
               remote: str | None = None, file: str | None = None, noarchive: bool | None = None,
               progress: object = None) -> list[str]:
    """Clone local server"""

class Z7Adapter:
    """Z7Adapter - base class for Z7"""

    def __init__(self, **keywords: int | str | object) -> None: ...
    # Integer attributes.
    tagged: int
    api_level: int
    maxresults: int
    maxscanrows: int
    maxlocktime: int
    maxopenfiles: int
    maxmemory: int
    exception_level: int
    debug: int
    track: int
    streams: int
    graph: int
    case_folding: int
    # String attributes (None when unset).
    charset: str | None
    client: str | None
    @property
    def z7config_file(self) -> str | None: ...
    z7enviro_file: str | None
    cwd: str | None
    host: str | None
    ignore_file: str | None
    language: str | None
    port: str | None
    prog: str | None
    ticket_file: str | None
    password: str | None
    user: str | None
    version: str | None
    @property
    def PATCHLEVEL(self) -> str | None: ...
    @property
    def OS(self) -> str | None: ...
    encoding: str | None
    # Object attributes.
    input: object
    resolver: object
    handler: object
    progress: object
    @property
    def errors(self) -> list[Any]: ...
    @property
    def warnings(self) -> list[Any]: ...
    @property
    def messages(self) -> list[Z7Message]: ...
    @property
    def z7config_files(self) -> list[str]: ...
    @property
    def track_output(self) -> list[Any]: ...
    @property
    def __members__(self) -> list[str]: ...
    @property
    def server_level(self) -> int: ...
    @property
    def server_case_insensitive(self) -> bool: ...
    @property
    def server_unicode(self) -> bool: ...
    logger: object
    def connect(self) -> Any:
        """Connects to the Quorvale Server"""
    def connected(self) -> bool:
        """Checks whether we are (still) connected"""
    def disconnect(self) -> Any:
        """Closes the connection to the Quorvale Server"""
    def env(self, name: str | bytes, /) -> str | None:
        """Get values from the Quorvale environment"""
    def set_env(self, name: str, value: str | None = None, /) -> bool:
        """Set values in the registry (if available on the platform) for the Quorvale environment"""
    def set_var(self, name: str, value: str, /) -> None:
        """Set a per-command server variable (e.g. limitMap0) on the underlying client"""
    def run(self, command: str | bytes, /, *args: object) -> Any:
        """Runs a command"""
    def format_spec(self, type: str, spec: dict[str, Any], /) -> str | bool | None:
        """Converts a dictionary-based form into a string"""
    def parse_spec(self, type: str, form: str, /) -> dict[str, Any] | bool:
        """Converts a string form into a dictionary"""
    def define_spec(self, type: str, definition: str, /) -> bool:
        """Sets the internal spec for parsing and formating"""
    def protocol(self, name: str, value: str | None = None, /) -> str | None:
        """Sets a server protocol variable to the given value or gets the protocol level"""
    def disable_tmp_cleanup(self, *args: object) -> None:
        """Makes Z7Python thread safe by disabling cleanup of temporary resources"""
    def is_ignored(self, path: str, /) -> bool:
        """Returns True if the specified file path will be ignored by the current ignore file"""
    def set_tunable(self, name: str, value: str, /) -> int:
        """Sets a tunable to the specified value"""
    def get_tunable(self, name: str, /) -> int:
        """Returns the value for this tunable or 0"""
    def setbreak(self, callback: Any, /) -> None:
        """Set the break callback"""
    def __convert(self, charset: str, text: str, /) -> bytes:
        """Converts a Unicode string into a Quorvale-converted String"""

class Z7Map:
    """Z7Map - client mapping interface"""

    def __init__(self, *args: object, **keywords: object) -> None: ...
    def insert(self, line: str, right: str = ..., /) -> None:
        """Insert left hand, right hand, and the maptype ('', '+', '-')"""
    def clear(self) -> None:
        """Clears out the map."""
    # direction: any number but 0 maps the path from the left side to the right, 0 from the right
    # to the left; None when no line maps the path.
    def translate(self, path: str, direction: int = 1, /) -> str | None:
        """Translates the passed arguments using the map and returns a string"""
    # direction as translate's; every target (several for a one-to-many line).
    def translate_array(self, path: str, direction: int = 1, /) -> list[str] | None:
        """Translates the passed arguments using the map and returns an array"""
    def count(self) -> int:
        """Returns number of entries in the maps"""
    def reverse(self) -> Z7Map:
        """Swap the left and right sides of the map"""
    def lhs(self) -> list[str]:
        """Returns a list containing the LHS"""
    def rhs(self) -> list[str]:
        """Returns a list containing the RHS"""
    def as_array(self) -> list[str]:
        """Returns the map contents as a list"""
    @classmethod
    def join(cls, first: Z7Map, second: Z7Map, /) -> Z7Map:
        """Joins two maps together and returns a third"""

class Z7MergeData:
    """Z7MergeData - contains merge information for resolve"""

    # The paths are None once the resolve that made the object is over.
    @property
    def your_name(self) -> str: ...
    @property
    def their_name(self) -> str: ...
    @property
    def base_name(self) -> str: ...
    @property
    def your_path(self) -> str | None: ...
    @property
    def their_path(self) -> str | None: ...
    @property
    def base_path(self) -> str | None: ...
    @property
    def result_path(self) -> str | None: ...
    @property
    def merge_hint(self) -> str: ...
    def run_merge(self) -> bool:
        """Runs the merge program of the user's settings on the base, theirs, yours and result files; True when it ran without an error. False once the resolve is over."""

class Z7ActionMergeData:
    """Z7ActionMergeData - contains action merge information for resolve"""

    # The actions and the type are None once the resolve that made the object is over.
    @property
    def merge_action(self) -> str | None: ...
    @property
    def yours_action(self) -> str | None: ...
    @property
    def their_action(self) -> str | None: ...
    @property
    def type(self) -> str | None: ...
    @property
    def merge_hint(self) -> str: ...
    @property
    def info(self) -> object: ...

class Z7Message:
    """Z7Message - errors and warnings"""

    @property
    def severity(self) -> int: ...
    @property
    def generic(self) -> int: ...
    @property
    def msgid(self) -> int: ...
    @property
    def dict(self) -> dict[str, Any]: ...
