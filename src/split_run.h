// One keysplit run: the working directory's .env loaded, the inputs of
// TXT_DIR found and each split in turn, and one log line on standard output.
#pragma once

// Runs keysplit in the current working directory and returns its exit
// status: 0 after the success line, 1 after the line of the first failure.
// The process must be set up first (setUpProcess, process_setup.h), once, by
// the program's main. Adds the .env's variables to the environment, which a
// process that runs it again must put back in between
// (restoreEnvironment, process_environment.h). Writes to no descriptor but
// standard output, flushes nothing else and closes everything it opened, so
// that it may run many times in one process, or end a forked child through
// _exit.
int runSplit();
