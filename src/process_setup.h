// What a process that splits needs before it touches a file, shared by
// keysplit and by each run keysplit-tree forks.
#pragma once

// Holds each closed standard descriptor (0, 1, 2) with /dev/null, so that the
// next open cannot hand one out and an output file then receive the log line.
// Ends the process with status 1 when a slot cannot be held.
void holdStandardDescriptors();

// Standard descriptors held, SIGPIPE and SIGXFSZ ignored (a write that they
// would have ended fails instead, and the run reports it), and the soft limit
// on open files raised to the hard one.
void setUpProcess();
