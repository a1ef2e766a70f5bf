// The process environment, the one thing the whole process shares that
// keysplit changes: the variables of ".env" are added to it here, and
// nowhere else.
//
// The new environment is built by hand, not with one setenv per variable:
// setenv copies the whole environment each time, which made a .env of
// 100,000 variables load in 29 s and one of 200,000 in two minutes. Built in
// one pass and put in place at once, they take 0.13 s and 0.27 s
// (bench/optimisations.md).
#pragma once

#include <cstddef>

#include "env_entries.h"

// Adds every variable of `variables` whose name the environment lacks; a
// name that is there wins, even with an empty value. Variables that the
// environment cannot hold are left out: an empty name, a name holding "=",
// a NUL byte in name or value. The C library's getenv, setenv and unsetenv
// go on working on the result. Running out of memory (std::bad_alloc)
// leaves the environment as it was.
void addMissingVariables(const EnvEntries& variables);

// The environment at one moment, for a process that runs one run after
// another in itself and must give each the environment the first one had.
struct EnvironmentMark {
  char** variables = nullptr;  // environ then
  size_t blocks = 0;           // the blocks addMissingVariables had made by then
};

// The environment as it is now.
EnvironmentMark markEnvironment();

// Puts the environment of `mark` back in place and frees every block that
// addMissingVariables made after it. Nothing may hold a pointer into those
// any more; the C library's time zone state is the caller's to refresh.
void restoreEnvironment(const EnvironmentMark& mark);
