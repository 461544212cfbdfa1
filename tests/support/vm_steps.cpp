#include "support/vm_steps.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>

namespace corvane_test {
namespace {

std::atomic<int64_t> vmSteps{0};

int CountSteps(void*) {
  vmSteps += 100;
  return 0;
}

int OnConnection(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_progress_handler(db, 100, CountSteps, nullptr);
  return SQLITE_OK;
}

}  // namespace

VmStepCounter::VmStepCounter() {
  EXPECT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(OnConnection)), SQLITE_OK);
  vmSteps = 0;
}

VmStepCounter::~VmStepCounter() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(OnConnection)); }

int64_t VmStepCounter::steps() const { return vmSteps; }

}  // namespace corvane_test
