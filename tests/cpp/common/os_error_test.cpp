#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <string>

namespace varnoke {
namespace {

// A call refused for want of memory is an allocation failure (MemoryError in Python), not a fault
// of the file: an open under an address-space limit must not report the directory as unreadable.
TEST(OsError, MemoryRefusedIsAnAllocationFailureOtherErrorsAreIoErrors) {
  EXPECT_THROW(throw_os_error(ENOMEM), std::bad_alloc);
  for (const int code : {ENOENT, EACCES, EIO, ENOSPC}) {
    try {
      throw_os_error(code);
      ADD_FAILURE() << code;
    } catch (const IoError& e) {
      EXPECT_EQ(e.os_errno(), code);
      EXPECT_NE(std::string(e.what()).find(" (os error " + std::to_string(code) + ")"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace varnoke
