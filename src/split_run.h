// One keysplit run: the working directory's .env loaded, the inputs of
// TXT_DIR found and each split in turn, and one log line on standard output.
#pragma once

// Runs keysplit in the current working directory and returns its exit
// status: 0 after the success line, 1 after the line of the first failure.
// Sets the process up first (setUpProcess, process_setup.h) and adds the
// .env's variables to the environment, so a process runs it once. Writes to
// no descriptor but standard output and flushes nothing else, so that it may
// end a forked child through _exit.
int runSplit();

// runSplit without the setup, for a process that is set up already: one
// forked from a process that was, with its standard descriptors in place.
int runSplitInSetUpProcess();
