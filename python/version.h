// The binding's own identification: its program word in the ident, its release and its change
// number, shown by identify and sent in the program name of every command.
#pragma once

inline constexpr char kZ7PythonProgram[] = "Z7PYTHON";
inline constexpr char kZ7PythonRelease[] = "2025.1";
inline constexpr char kZ7PythonChange[] = "1000";
// The program name a script has until it sets its own.
inline constexpr char kDefaultProg[] = "unnamed z7-python script";
