// The type object of Z7Map: view maps built, listed and translated from Python. The listings
// (count, sides, lines, repr, reverse) show the lines as they were inserted, exclusions included;
// translation and join use the map itself, which settles its own unambiguous view.
#include "python/types/z7map.h"

#include <memory>
#include <vector>

#include "files/map/splitmapline.h"
#include "files/map/viewmap.h"
#include "python/adapter/pythonclientapi.h"
#include "python/compat.h"
#include "support/strarray.h"

// --- PythonMapMaker

PythonMapMaker::PythonMapMaker() : map_(std::make_unique<ViewMap>()) {}

// Defined here, where viewmap.h has made ViewMap a complete type, because destroying the
// unique_ptr in map_ needs one.
PythonMapMaker::~PythonMapMaker() = default;

// Takes ownership and destroys the map held before, so a ViewMap pointer or line reference
// obtained earlier through Map() is dead after this call.
void PythonMapMaker::Replace(std::unique_ptr<ViewMap> map) { map_ = std::move(map); }

// The parser splits one text into two sides and a kind, and the map stores the three separately.
// That is why the listings have to put the kind back when they render a line.
void PythonMapMaker::InsertLine(const StrPtr& line) {
  StrBuf left, right;
  int kind = 0;
  ParseMapLine(line, &left, &right, &kind);
  map_->Insert(left, right, kind);
}

void PythonMapMaker::InsertSides(const StrPtr& leftText, const StrPtr& rightText) {
  StrBuf left, right;
  int kind = 0;
  ParseMapSides(leftText, rightText, &left, &right, &kind);
  map_->Insert(left, right, kind);
}

namespace {

// The cast is unchecked, so the caller must already know that the object is a Z7Map or a subclass
// instance. Python's method binding ensures this for self; join has to test its own result.
PythonMapMaker* MakerOf(PyObject* self) { return reinterpret_cast<Z7MapObject*>(self)->payload; }

// The reference reaches into the live map. Use it up before anything inserts into, clears or
// replaces that map.
const std::vector<ViewMap::Line>& LinesOf(PyObject* self) {
  return MakerOf(self)->Map()->InsertedLines();
}

PyObject* ToStr(const StrPtr& text) {
  return PyUnicode_DecodeUTF8(text.Text(), static_cast<Py_ssize_t>(text.Length()), "replace");
}

// A list with one str per inserted line, rendered by format; null with an exception set.
template <typename Format>
PyObject* ListOfLines(PyObject* self, const char* where, Format format) {
  const auto& lines = LinesOf(self);
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(lines.size()));
  if (list == nullptr) return nullptr;
  StrBuf text;
  for (size_t i = 0; i < lines.size(); ++i) {
    // One buffer serves all the lines, so it is emptied first; otherwise text of an earlier line
    // could carry over into the next item.
    text.Clear();
    if (!CallLibrary(where, [&] { format(lines[i], &text); })) {
      // Slots not yet filled are null, which list deallocation accepts, so a half-built list can
      // simply be released.
      Py_DECREF(list);
      return nullptr;
    }
    PyObject* item = ToStr(text);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // The list takes over the reference to item, so there is no Py_DECREF for it here.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// The translation direction: a non-zero flag (the default) is left to right.
int DirectionOf(int flag) { return flag != 0 ? 0 : 1; }

// Ignores the constructor arguments, as MapInit does, so a Python subclass can give its own
// __init__ any parameters.
PyObject* MapNew(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  PythonMapMaker* made = nullptr;
  if (!CallLibrary("Z7Map", [&] { made = new PythonMapMaker; })) {
    // tp_alloc zero-fills the object, so payload is still null here and the delete in MapDealloc
    // does nothing.
    Py_DECREF(self);
    return nullptr;
  }
  reinterpret_cast<Z7MapObject*>(self)->payload = made;
  return self;
}

// Leaves the map alone, so calling __init__ again on a filled map keeps its lines.
int MapInit(PyObject*, PyObject*, PyObject*) { return 0; }

void MapDealloc(PyObject* self) {
  delete MakerOf(self);
  Py_TYPE(self)->tp_free(self);
}

// An empty map gives "Z7.Map object: (empty)" on one line; otherwise each entry has its own
// tab-indented line. The sides go in as stored, without FormatMapLine.
PyObject* MapRepr(PyObject* self) {
  const auto& lines = LinesOf(self);
  StrBuf text("Z7.Map object: ");
  if (!CallLibrary("Z7Map", [&] {
        if (lines.empty()) {
          text.AppendCString("(empty)");
          return;
        }
        text.AppendCString("\n");
        for (const auto& line : lines) {
          text.AppendCString("\t");
          text.AppendCString(MapKindMarker(line.kind));
          text.AppendView(line.left);
          text.AppendCString(" ");
          text.AppendView(line.right);
          text.AppendCString("\n");
        }
      })) {
    return nullptr;
  }
  return ToStr(text);
}

PyObject* MapInsert(PyObject* self, PyObject* args) {
  const char* left = nullptr;
  const char* right = nullptr;
  // The pointers borrow from the strings in args, which outlive the call. The "s" format refuses
  // None and embedded null characters.
  if (!PyArg_ParseTuple(args, "s|s:insert", &left, &right)) return nullptr;
  PythonMapMaker* maker = MakerOf(self);
  if (!CallLibrary("Z7Map.insert", [&] {
        // A missing second argument means that left is a whole mapping line. An explicit empty
        // string is not missing: insert("a", "") takes the two-sided route.
        if (right == nullptr) {
          maker->InsertLine(StrPtr(left));
        } else {
          maker->InsertSides(StrPtr(left), StrPtr(right));
        }
      })) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* MapClear(PyObject* self, PyObject*) {
  MakerOf(self)->Map()->Clear();
  Py_RETURN_NONE;
}

PyObject* MapTranslate(PyObject* self, PyObject* args) {
  const char* path = nullptr;
  int flag = 1;
  if (!PyArg_ParseTuple(args, "s|i:translate", &path, &flag)) return nullptr;
  StrBuf out;
  bool mapped = false;
  if (!CallLibrary("Z7Map.translate", [&] {
        // translate(p) leaves flag at 1, which DirectionOf turns into 0, left to right;
        // translate(p, 0) gives 1, right to left. Any other non-zero flag, -1 included, also means
        // left to right.
        mapped = MakerOf(self)->Map()->Translate(StrPtr(path), &out, DirectionOf(flag));
      })) {
    return nullptr;
  }
  // None tells the caller that the path is not mapped, and out is not read in that case.
  if (!mapped) Py_RETURN_NONE;
  return ToStr(out);
}

PyObject* MapTranslateArray(PyObject* self, PyObject* args) {
  const char* path = nullptr;
  int flag = 1;
  if (!PyArg_ParseTuple(args, "s|i:translate_array", &path, &flag)) return nullptr;
  StrArray out;
  bool mapped = false;
  if (!CallLibrary("Z7Map.translate_array", [&] {
        mapped = MakerOf(self)->Map()->TranslateAll(StrPtr(path), &out, DirectionOf(flag));
      })) {
    return nullptr;
  }
  // An unmapped path answers None, not an empty list, so callers must test for it before
  // iterating.
  if (!mapped) Py_RETURN_NONE;
  PyObject* list = PyList_New(out.Size());
  if (list == nullptr) return nullptr;
  for (int i = 0; i < out.Size(); ++i) {
    PyObject* item = ToStr(*out.At(i));
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, i, item);
  }
  return list;
}

// Reads the same inserted lines as lhs, rhs and as_array, so the number equals the length of their
// lists.
PyObject* MapCount(PyObject* self, PyObject*) { return PyLong_FromSize_t(LinesOf(self).size()); }

// Builds a new map and leaves self unchanged. The result is a plain Z7Map even when self is of a
// subclass, whereas join asks the package for its class.
PyObject* MapReverse(PyObject* self, PyObject*) {
  PyObject* result = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&Z7MapType));
  if (result == nullptr) return nullptr;
  ViewMap* target = MakerOf(result)->Map();
  if (!CallLibrary("Z7Map.reverse", [&] {
        // Each line keeps its kind and its place in the order; only the sides change places.
        for (const auto& line : LinesOf(self)) target->Insert(line.right, line.left, line.kind);
      })) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

PyObject* MapLhs(PyObject* self, PyObject*) {
  return ListOfLines(self, "Z7Map.lhs", [](const ViewMap::Line& line, StrBuf* out) {
    FormatMapLeft(line.left, line.kind, out);
  });
}

// The right-side formatter is not given the kind, so a caller who needs it must use lhs or
// as_array.
PyObject* MapRhs(PyObject* self, PyObject*) {
  return ListOfLines(self, "Z7Map.rhs", [](const ViewMap::Line& line, StrBuf* out) {
    FormatMapRight(line.right, out);
  });
}

PyObject* MapAsArray(PyObject* self, PyObject*) {
  return ListOfLines(self, "Z7Map.as_array", [](const ViewMap::Line& line, StrBuf* out) {
    FormatMapLine(line.left, line.right, line.kind, out);
  });
}

constexpr char kNoMapClass[] = "Could not find class Z7.Map";

// The package's class Map (a new reference), or null with an exception set: the package's import
// error as it is, or, when the package has no Map, the message on the standard output and an
// AttributeError with the same text.
PyObject* PackageMapClass() {
  // Looked up at each call and not cached, so a Map class replaced in the package is picked up by
  // the next join.
  PyObject* package = PyImport_ImportModule("Z7");
  if (package == nullptr) return nullptr;
  PyObject* cls = PyObject_GetAttrString(package, "Map");
  Py_DECREF(package);
  if (cls == nullptr) {
    // Only a missing attribute gets the special message; any other error raised by the lookup
    // passes through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    PySys_WriteStdout("%s\n", kNoMapClass);
    PyErr_SetString(PyExc_AttributeError, kNoMapClass);
  }
  return cls;
}

// A class method that ignores the class it is called on: the result comes from the package's Map.
// The "O!" checks make the later casts of first and second valid, and args keeps both alive while
// Python code runs.
PyObject* MapJoin(PyObject*, PyObject* args) {
  PyObject* first = nullptr;
  PyObject* second = nullptr;
  if (!PyArg_ParseTuple(args, "O!O!:join", &Z7MapType, &first, &Z7MapType, &second)) return nullptr;
  PyObject* cls = PackageMapClass();
  if (cls == nullptr) return nullptr;
  PyObject* result = PyObject_CallNoArgs(cls);
  Py_DECREF(cls);
  if (result == nullptr) return nullptr;
  // Map is looked up by name and may be any callable, so its result must be checked before MakerOf
  // casts it.
  if (!PyObject_TypeCheck(result, &Z7MapType)) {
    PyErr_Format(PyExc_TypeError, "Z7.Map() gave a %.100s, not a Z7API.Z7Map",
                 Py_TYPE(result)->tp_name);
    Py_DECREF(result);
    return nullptr;
  }
  if (!CallLibrary("Z7Map.join", [&] {
        // Join finishes before Replace drops the map that result was created with, so a failure in
        // Join leaves result intact until it is released below.
        MakerOf(result)->Replace(MakerOf(first)->Map()->Join(0, MakerOf(second)->Map(), 0));
      })) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

// The entry of nulls ends the table; Python reads up to it, so new methods must go before it.
PyMethodDef kMapMethods[] = {
    {"insert", MapInsert, METH_VARARGS,
     "Insert left hand, right hand, and the maptype ('', '+', '-')"},
    {"clear", MapClear, METH_NOARGS, "Clears out the map."},
    {"translate", MapTranslate, METH_VARARGS,
     "Translates the passed arguments using the map and returns a string"},
    {"translate_array", MapTranslateArray, METH_VARARGS,
     "Translates the passed arguments using the map and returns an array"},
    {"count", MapCount, METH_NOARGS, "Returns number of entries in the maps"},
    {"reverse", MapReverse, METH_NOARGS, "Swap the left and right sides of the map"},
    {"lhs", MapLhs, METH_NOARGS, "Returns a list containing the LHS"},
    {"rhs", MapRhs, METH_NOARGS, "Returns a list containing the RHS"},
    {"as_array", MapAsArray, METH_NOARGS, "Returns the map contents as a list"},
    {"join", MapJoin, METH_VARARGS | METH_CLASS, "Joins two maps together and returns a third"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Py_TPFLAGS_BASETYPE lets Python classes derive from this type, and such instances pass the type
// checks in join. The initializers must stay in the order in which PyTypeObject declares its
// fields, as C++ requires.
PyTypeObject Z7MapType = {
    Z7_TYPE_OBJECT_HEAD("Z7Map", Z7MapObject),
    .tp_dealloc = MapDealloc,
    .tp_repr = MapRepr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Z7Map - client mapping interface",
    .tp_methods = kMapMethods,
    .tp_init = MapInit,
    .tp_new = MapNew,
};
