// A folder made read-only for one child process, as read-only media are:
// for tests of what a program does with files it cannot write beside.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace corvane_test {

// Runs body in a child process in which folder is read-only; body returns ""
// when all was well, else what went wrong. The test is skipped where the
// folder cannot be made read-only.
void WithReadOnlyFolder(const std::string& folder, const std::function<std::string()>& body);

}  // namespace corvane_test
