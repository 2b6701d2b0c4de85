#pragma once

#include "Host/base/Exceptions.h"

namespace Yx {

// I/O result codes of the project operations.
namespace ProjectResults {
constexpr IOMessages::IOResult OK = 0;
constexpr IOMessages::IOResult FAILED = 1;        // a save step did not run
constexpr IOMessages::IOResult NO_APPLICATION = 3;
constexpr IOMessages::IOResult NO_PROJECT = 4;     // nothing open to save
constexpr IOMessages::IOResult READ_FAILED = 5;    // entry file missing, unreadable or refused
constexpr IOMessages::IOResult WRITE_FAILED = 6;   // a file could not be written
constexpr IOMessages::IOResult READ_ONLY = 7;      // the project cannot be changed
} // namespace ProjectResults

} // namespace Yx
