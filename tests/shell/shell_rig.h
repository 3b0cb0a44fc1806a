// Helpers of the shell's system tests: our sh (the zarvex applet started as
// "sh" through a directory of applet links) and the peer shells, each run in
// a sandbox.
#pragma once

#include "sandbox.h"

#include <string>

// Directory holding links named after every applet (sh, echo, test, ...).
const std::string &applet_dir();
// Runs script with `sh -c` of ours (peer empty) or of a peer shell.
sandbox_result run_shell(const std::string &script, const std::string &peer = "",
                         const std::string &stdin_data = "");
// The same with a prepared sandbox (files, cwd, fresh root ...).
sandbox_result run_shell_with(sandbox_options o, const std::vector<std::string> &args,
                              const std::string &peer = "");
bool have_program(const char *name);
