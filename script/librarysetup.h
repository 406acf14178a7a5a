// What a new script state gets beyond the engine's own libraries: the lsqlite3 and lcurl modules,
// the Tavro tables with the binding classes, and the Z7 object with Map and Message.
#pragma once

// Installs the set-up into the engine (z7script::SetLibrarySetUp) for every state made after it.
// It runs by itself during static initialisation, so no host needs to call it; calling it again
// does no harm.
void InstallScriptLibraries();
