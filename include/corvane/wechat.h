// What the WeChat merger (MERGE_TYPE_WECHAT) shares with a host beyond the
// merger interface.
#pragma once

#include <string>

#include "corvane/export.h"

// The tag the merger gives the account owner's pseudo-contact: the owner's
// own conversation has no Friend row, and is found through the backup's
// manifest instead.
CORVANE_API extern const std::string ksUserTag;
