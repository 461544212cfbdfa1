# Fails unless README.md shows examples/merge_example.cpp whole, as a cpp
# block, so the host code a reader copies is the code CI builds and runs.
#   cmake -DREADME=... -DEXAMPLE=... -P check_readme_example.cmake
file(READ "${README}" readme)
file(READ "${EXAMPLE}" example)
string(FIND "${readme}" "```cpp\n${example}```\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not show ${EXAMPLE} whole in a ```cpp block: copy it in again")
endif()
