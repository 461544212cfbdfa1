// Copying and moving whole trees with file-system calls (never a shell), for
// the folder helpers and the native copy. Internal to the library.
#pragma once

#include <string>

namespace corvane::util {

// Copies the entry at source, of any kind, to destination, merging into
// folders that already stand there: folders are created, regular files
// copied whole (a file already at the destination is replaced, never left
// half-written), symbolic links re-created as links, FIFOs re-created
// without being opened. Devices and sockets are not copied, and neither is
// anything whose destination is already taken by an entry of another kind
// (or by a link, which is never written through). Goes on past a failure
// and returns false at the end when anything was not copied.
bool CopyTree(const std::string& source, const std::string& destination);

// True when path (existing or not; its folder must exist) is folder itself
// or lies below it, symbolic links resolved.
bool LiesWithin(const std::string& path, const std::string& folder);

// Moves source to destination (rename semantics: an existing destination is
// replaced as rename(2) allows, but a link is never moved onto the file it
// names). Across volumes the tree is copied beside
// the destination first and renamed into place; the source is removed only
// after that complete copy. False on any failure; then the destination is
// as it was, except when only the removal of the source failed afterwards.
bool MoveTree(const std::string& source, const std::string& destination);

}  // namespace corvane::util
