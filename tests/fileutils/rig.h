// Running the file utilities in a sandbox: a fresh tmpfs root where /tmp/bin
// holds a link named after each applet, next to the host's coreutils.
#pragma once

#include "sandbox.h"

#include <string>
#include <utility>
#include <vector>

// The sandbox every test here uses; a fresh tmpfs root.
sandbox_options fileutils_sandbox();

// Script lines that make /tmp/bin/NAME links for the applets; $Z is /tmp/bin.
std::string applet_links();

// Runs a /bin/sh script after applet_links(), in a fresh root.
sandbox_result run_fileutils_script(const std::string &script, sandbox_options options = fileutils_sandbox());

// Shell function "describe DIR": one line per entry below DIR (path, type,
// mode, owner, link count, link target, size, and, when $TIMES is 1, the
// modification time of all but symbolic links), then the checksums of the
// regular files.
extern const char describe_function[];

// Splits text made of blocks that start with "== NAME\n" into (name, block).
std::vector<std::pair<std::string, std::string>> split_blocks(const std::string &text);

// Quotes text for /bin/sh.
std::string shell_quote(const std::string &text);
