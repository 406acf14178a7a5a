// Z7Result: the five Python lists one command produces (output, warnings, errors, messages,
// tracking output), and the routing of a message by its severity.
#pragma once

#include <Python.h>

#include <cstddef>

class Error;
class LoggerBridge;
class SpecManager;

// Threads: every operation needs the interpreter lock (the client user takes it in each callback).
//
// Ownership: the collector holds one reference to each list. The errors, warnings and messages
// lists may be shared with an exception value; the output list handed to the caller at the end of a
// command is no longer held (null until the next Reset).
class Z7Result {
 public:
  // specs gives the encoding of every text, logger receives the filed messages; neither is owned.
  // Makes the five lists (as Reset).
  Z7Result(SpecManager* specs, LoggerBridge* logger);
  ~Z7Result();
  Z7Result(const Z7Result&) = delete;
  Z7Result& operator=(const Z7Result&) = delete;

  // New empty lists in the order output, warnings, errors, messages, track (releasing those held);
  // a list that cannot be made stays null and "[Z7Result::Z7Result] Error creating lists" goes to
  // standard error. Clears the fatal flag.
  void Reset();

  // Appends text (None for a null text) converted by the encoding to list. 0, or -1 with an
  // exception set (conversion or append failed, or the list is null).
  int AddOutput(PyObject* list, const char* text, size_t length);
  int AddOutput(PyObject* list, const char* text);
  // Appends object to the output list and takes over the caller's reference on success (on failure
  // the caller keeps it). 0 or -1.
  int AddOutputObject(PyObject* object);
  // Files a message: its text into the output list (empty, info), the warnings list (warning) or
  // the errors list (failed, fatal; fatal also sets the fatal flag), logged at "info", "warning",
  // "error" or "critical" above debug level 0; then a Z7Message with a copy of e into the messages
  // list. 0, or -1 with an exception set.
  int AddMessage(const Error& e);

  // The lists themselves (borrowed; null when not held).
  PyObject* Output() const { return output_; }
  PyObject* Warnings() const { return warnings_; }
  PyObject* Errors() const { return errors_; }
  PyObject* Messages() const { return messages_; }
  PyObject* Track() const { return track_; }

  // Hands the output list to the caller (the reference passes; null when none is held).
  PyObject* ReleaseOutput();
  // Replaces the track list by a new empty one. 0 or -1 with an exception set.
  int ResetTrack();

  bool IsFatal() const { return fatal_; }

  // The five lists and the fatal flag of one command, taken out of the collector.
  struct Held {
    PyObject* lists[5] = {};
    bool fatal = false;
  };
  // Takes the lists out (the collector holds none until the next Reset), so that a reset in between
  // (the reconnection after a cancelled command) does not lose what the command produced.
  Held Hold();
  // Puts held lists back, releasing the ones held now.
  void Restore(const Held& held);

 private:
  PyObject* output_ = nullptr;
  PyObject* warnings_ = nullptr;
  PyObject* errors_ = nullptr;
  PyObject* messages_ = nullptr;
  PyObject* track_ = nullptr;
  SpecManager* specs_;    // not owned
  LoggerBridge* logger_;  // not owned
  bool fatal_ = false;
};
