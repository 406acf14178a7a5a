"""Z7: the Python client package around the Z7API extension module.

The module imports this package while it initialises and takes Z7Exception, OutputHandler and Progress
from it, so those three are defined before the package imports Z7API; Spec and Map are looked up at run
time, and the client class Z7 is built on the module's Z7Adapter.
"""

import inspect
from typing import Any, Iterable

__all__ = ["Z7Exception", "OutputHandler", "Iterator", "Progress", "Spec", "Map", "Z7"]


class Z7Exception(Exception):
    """Raised for a command's errors (and, at exception level 2, its warnings) and for refused operations.

    The value is the message text, or from API level 68 a list of four items: the text, then the
    adapter's error, warning and message lists themselves (not copies, so they outlive the adapter's
    next command through this exception). str() gives the text in both forms; ``errors``,
    ``warnings`` and ``messages`` give the lists, empty when the value is a plain text.
    """

    @property
    def value(self):
        """The value the exception was raised with: a str, or the four-item list."""
        return self.args[0] if self.args else None

    def _part(self, index):
        value = self.value
        if isinstance(value, list) and len(value) == 4:
            return value[index]
        return None

    @property
    def message(self):
        """The message text."""
        value = self.value
        if isinstance(value, list):
            text = value[0] if value else ""
        else:
            text = value
        if text is None:
            return ""
        return text if isinstance(text, str) else str(text)

    @property
    def errors(self):
        """The error list the exception was raised with ([] when the value is a plain text)."""
        part = self._part(1)
        return part if part is not None else []

    @property
    def warnings(self):
        """The warning list the exception was raised with ([] when the value is a plain text)."""
        part = self._part(2)
        return part if part is not None else []

    @property
    def messages(self):
        """The message list (Z7Message objects) the exception was raised with ([] for a plain text)."""
        part = self._part(3)
        return part if part is not None else []

    def __str__(self):
        return self.message


class OutputHandler:
    """Base class of an output handler (the adapter's ``handler`` attribute).

    During a command each result goes to one of the methods below instead of the output list. A
    method answers an int: bit 0 (HANDLED) keeps the object out of the output list, bit 1 (CANCEL)
    stops the command; REPORT (0) collects the object as if there were no handler. Anything else,
    or raising, stops the command (a raised exception is raised again once ``run`` returns).
    """

    REPORT = 0
    HANDLED = 1
    CANCEL = 2

    def outputText(self, text):
        """A text result (str, or bytes under the "raw" encoding)."""
        return OutputHandler.REPORT

    def outputInfo(self, info):
        """An informational message as text."""
        return OutputHandler.REPORT

    def outputBinary(self, data):
        """A binary result as bytes."""
        return OutputHandler.REPORT

    def outputStat(self, stat):
        """A tagged record: a dict, or a Spec for a form."""
        return OutputHandler.REPORT

    def outputMessage(self, message):
        """A warning or error as a Z7Message."""
        return OutputHandler.REPORT


# The name the module's refusal of a wrong handler gives ("Iterator must be an instance of
# Z7.Iterator."): the same class, so that message names something a script can use.
Iterator = OutputHandler


class Progress:
    """Base class of a progress object (the adapter's ``progress`` attribute).

    Each progress indicator the server starts calls ``init`` with its kind, then reports its phases
    through the other methods; this base class keeps the last values it was given.
    """

    def __init__(self):
        self.type = 0
        self.description = None
        self.units = 0
        self.total = 0
        self.position = 0
        self.status = 0

    def init(self, type):
        """A new indicator of the given kind starts."""
        self.type = type

    def setDescription(self, description, units):
        """A phase starts: its description and the unit code of the values that follow."""
        self.description = description
        self.units = units

    def setTotal(self, total):
        """The value that means complete (0 when unknown)."""
        self.total = total

    def update(self, position):
        """The current position."""
        self.position = position

    def done(self, fail):
        """The operation ended: 1 finished, 2 failed."""
        self.status = fail


class Spec(dict):
    """A form: a dict of field name to value (a str, or a list for a list field).

    Made by the module with the map of the form's field names, lower-case name to the name as
    written (None when the definition is unknown); each form keeps a copy of its own in ``fields``.
    """

    # The module hands the forms of one definition one shared map, which nothing changes: a form
    # copies it when its ``fields`` is first used, so a command returning many forms does not pay
    # for a copy (and a dict to hold it) per form. Other attributes still go into ``__dict__``.
    __slots__ = ("_fieldmap", "_fields", "__dict__")

    # While Z7.Spec is this class with this __init__, the module makes a command's forms as this
    # method would, without calling it (python/adapter/specmanager_forms.cc, MakeSpecAsDefined):
    # a change here is a change there.
    def __init__(self, fieldmap=None):
        super().__init__()
        self._fieldmap = fieldmap

    @property
    def fields(self):
        try:
            return self._fields
        except AttributeError:
            fieldmap = self._fieldmap
            self._fields = dict(fieldmap) if fieldmap else {}
            return self._fields

    @fields.setter
    def fields(self, value):
        self._fields = value


# The module's initialisation looks up the three classes above in this package while it is being
# imported, so this import must stay below them.
import Z7API  # noqa: E402


class Map(Z7API.Z7Map):
    """A view map: mapping lines, each a left side, a right side and a kind.

    ``Map(lines)`` inserts each line of an iterable of str in order, and ``Map(line, line, ...)`` the
    lines given as arguments: ``Map(["//depot/... //ws/...", "-//depot/x/... //ws/x/..."])``. Each
    line is as ``insert`` takes it; a line with a blank in one side quotes that side.

    ``translate(path, direction=1)`` maps a path from the left side to the right, or from the right
    to the left when ``direction`` is 0 (any other number goes left to right), and answers None when
    no line maps it; ``translate_array`` takes the same arguments and answers every target as a list.
    """

    def __init__(self, *lines: "str | Iterable[str]") -> None:
        super().__init__()
        if len(lines) == 1 and not isinstance(lines[0], (str, bytes, bytearray)):
            try:
                lines = tuple(lines[0])
            except TypeError:
                raise TypeError("Map() takes mapping lines (str) or one iterable of them, not %s"
                                % type(lines[0]).__name__) from None
        checked = []
        for number, line in enumerate(lines, 1):
            if not isinstance(line, str):
                raise TypeError("Map() line %d is %s, not a mapping line (str)"
                                % (number, type(line).__name__))
            checked.append(line)
        # Inserted only once every line passed, so a refused call leaves no half-filled map behind.
        for line in checked:
            self.insert(line)


# What run sends as its text: a bool is an int, and goes as "True"/"False" like any number's str().
_RUN_SCALARS = (str, bytes, int, float)


def _flattened(values, where=""):
    """The arguments of run with lists and tuples spread out; a TypeError names the position of any
    value that would otherwise go to the server as its repr (None, a dict, an object)."""
    for number, value in enumerate(values, 1):
        if isinstance(value, (list, tuple)):
            yield from _flattened(value, "%s%d, item " % (where, number))
        elif isinstance(value, _RUN_SCALARS):
            yield value
        else:
            raise TypeError("Z7.run() argument %s%d is %s; give text, bytes, a number or a list/tuple "
                            "of these" % (where, number, type(value).__name__))


def _keyword_signature():
    """The signature help() shows for Z7(): the address, then every writable int and str attribute
    as a keyword, read from the module's attribute descriptors so that it follows the module."""
    keywords = []
    for name, value in vars(Z7API.Z7Adapter).items():
        if type(value).__name__ != "getset_descriptor" or name.startswith("_"):
            continue
        kind = (value.__doc__ or "").split(":", 1)[0]
        if "read-only" in kind or kind.split(",")[0] not in ("int", "str"):
            continue
        annotation = int if kind.startswith("int") else "str | None"
        if name != "port":
            keywords.append(inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, default=None,
                                              annotation=annotation))
    return inspect.Signature(
        [inspect.Parameter("self", inspect.Parameter.POSITIONAL_ONLY),
         inspect.Parameter("port", inspect.Parameter.POSITIONAL_OR_KEYWORD, default=None,
                           annotation="str | None")] + keywords, return_annotation=None)


class Z7(Z7API.Z7Adapter):
    """A client connection: ``Z7("host:1666", user="me", ...)``.

    The only positional argument is the server address (the ``port`` attribute); every other
    setting is a keyword named after an attribute (``user``, ``client``, ``password``, ``charset``,
    ``cwd``, ``exception_level``, ``tagged``, ...). Without a port the ``Z7PORT`` setting applies.

    ``connect()``, ``run("cmd", args...)`` and ``disconnect()``; results come back as lists of str,
    bytes, dicts and Z7Message objects, and errors and warnings raise Z7Exception by
    ``exception_level``. ``with Z7(...) as z7:`` disconnects on the way out when connected.

    ``setbreak(callback)`` (once connected): the callback is called with no arguments about every
    tenth of a second while a command waits; answering 0 stops the command, which returns what
    arrived so far and leaves ``connected()`` False. The tunable ``net.maxwait`` (``set_tunable``)
    bounds a wait for a server that sends nothing. The module never switches extensions on.
    """

    def __init__(self, *port: str, **keywords: object) -> None:
        if len(port) > 1:
            raise TypeError("Z7() takes the server address as its only positional argument (%d given); "
                            "give the other settings as keywords named after the attributes, such as "
                            "user=, client=, password=, charset=, cwd=, exception_level=" % len(port))
        if port:
            if "port" in keywords:
                raise TypeError("Z7() got the server address twice: as its first argument and as port=")
            keywords = {"port": port[0], **keywords}
        super().__init__(**keywords)

    def __repr__(self) -> str:
        name = "%s.%s" % (type(self).__module__, type(self).__qualname__)
        try:
            return "<%s port=%r %s>" % (name, self.port,
                                        "connected" if self.connected() else "not connected")
        except RuntimeError:
            # Another thread's command holds the adapter; repr must still answer.
            return "<%s (running a command on another thread)>" % name

    def __enter__(self) -> "Z7":
        return self

    def __exit__(self, *exc_info: object) -> None:
        if self.connected():
            self.disconnect()

    def run(self, *args: object) -> Any:
        """Runs a command: ``run("sync", "-n", "//depot/...")``.

        A list or tuple among the arguments stands for its items, each a separate argument, so
        ``run("sync", files)`` passes every file; the first value is the command name. Any other
        value (None, a dict, an object) is a TypeError naming its position, and nothing is sent.
        """
        return super().run(*_flattened(args))


# What inspect and help() read for Z7(); set by name, as a function's type declares no such attribute.
setattr(Z7.__init__, "__signature__", _keyword_signature())
