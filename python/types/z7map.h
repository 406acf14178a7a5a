// The type Z7API.Z7Map: a view map owned by a Python object, subclassed by the package's Map.
#pragma once

#include <memory>

#include "python/compat.h"
#include "support/strbuf.h"

class ViewMap;

// Owns one view map and reads mapping lines written by scripts into it. Not thread-safe on its own:
// every use runs with the interpreter lock held. Allocation failures throw std::bad_alloc (the
// type's methods catch them at the border).
class PythonMapMaker {
 public:
  PythonMapMaker();  // an empty map
  ~PythonMapMaker();
  PythonMapMaker(const PythonMapMaker&) = delete;
  PythonMapMaker& operator=(const PythonMapMaker&) = delete;

  ViewMap* Map() { return map_.get(); }
  // Puts map (non-null) in place of the current one, which is deleted.
  void Replace(std::unique_ptr<ViewMap> map);

  // One mapping line: its two sides split at the first blank outside quotes, the kind from a marker
  // at the start of the left side.
  void InsertLine(const StrPtr& line);
  // Two sides given apart: leading blanks dropped, quotes dropped, a marker at the start of either
  // side sets the one kind of the line.
  void InsertSides(const StrPtr& left, const StrPtr& right);

 private:
  std::unique_ptr<ViewMap> map_;
};

struct Z7MapObject {
  PyObject_HEAD PythonMapMaker* payload;  // owned; never null once tp_new returned the object
};

extern PyTypeObject Z7MapType;
