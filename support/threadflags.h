// Flags each thread keeps for itself: the null-sync flag of the file services, set from a tunable
// at every file open and read by the writes and the close that follow on the same thread.
#pragma once

// The calling thread's null-sync flag; 0 on every thread until that thread sets it. No other thread
// ever sees or changes it, so the parallel transfer's workers each keep their own.
int GetThreadNullSync();
void SetThreadNullSync(int value);
