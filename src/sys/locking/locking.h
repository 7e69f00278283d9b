// The single-instance lock: one file per agent and host, locked for the life
// of the process. Called once at start-up, from the main task.
#pragma once

#include <string>

#include "kit/error.h"

namespace bm::sys::locking {

// Creates `dir` (and its parents, mode 0755; a failure there ends the process
// through the fatal logger with "error creating locking directory (<dir>): <err>"),
// opens or creates `dir`/`name` (mode 0400; an existing file is reused as it
// is) and locks it without waiting. The file stays open, and so locked, until
// the process ends, even when locking failed. Errors: the open error, "Cannot
// lock file" when another process holds the lock, or the lock call's own error.
kit::Error LockProcess(const std::string& dir, const std::string& name);

// The lock step alone on an open file: "Cannot lock file" when it is held
// elsewhere, the system's error otherwise.
kit::Error LockFile_NoBlock(int fd);

}  // namespace bm::sys::locking
