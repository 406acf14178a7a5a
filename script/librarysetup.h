// What a new script state gets beyond the engine's own libraries: the lsqlite3 and lcurl modules,
// the Tavro tables with the binding classes, and the Z7 object with Map and Message.
#pragma once

// Installs the set-up into the engine (z7script::SetLibrarySetUp) for every state made after it.
// InstallClientExtensions calls it, so a host's one documented call is enough however the program
// is linked. It also runs during static initialisation in every program CMake links with z7script
// (the tests and benchmarks that make states without a client); calling it again does no harm.
void InstallScriptLibraries();
