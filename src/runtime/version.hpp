// The interpreter version check that every module of this kind runs at execution.
#pragma once

// Warns with RuntimeWarning when `running` (a Py_Version-style hex number) differs in
// major or minor number from the version of the headers the module is built with.
// Returns 0, or -1 with the warning raised as an exception when the filters make it one.
int check_interpreter_version(unsigned long running, const char* module_name) noexcept;
