// SQLite's virtual machine steps on every connection this process opens
// while a counter lives, in hundreds: what a merge costs in work, whatever
// the machine's speed. One counter at a time.
#pragma once

#include <cstdint>

namespace corvane_test {

class VmStepCounter {
 public:
  VmStepCounter();   // counts from 0, on connections opened from now on
  ~VmStepCounter();  // stops counting on connections opened later
  VmStepCounter(const VmStepCounter&) = delete;
  VmStepCounter& operator=(const VmStepCounter&) = delete;
  int64_t steps() const;
};

}  // namespace corvane_test
