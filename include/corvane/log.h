// The logging facade: free functions over log4cpp's root category.
//
// The host calls InitLog once at start. It reads the log4cpp property file
// "<bundle>/Contents/MacOS/log_config.ini" (bundle: get_module_path(), see
// corvane/Public.h); when that cannot be read it logs to standard output
// instead. When the configuration gave the root category no appender, a
// rolling file "<bundle>/Contents/MacOS/Log/ZoRazavoRuvad.log" (100 KiB, one
// backup) is attached. Without InitLog, the first message written through
// log_handler attaches that rolling file by itself.
//
// A program that lies in no application bundle (no "/Contents/MacOS" above
// its executable, and no folder named by SetMainBundleFolder or
// CORVANE_BUNDLE_DIR) keeps its log in the user's state folder instead:
// "$XDG_STATE_HOME/<program>/" (an absolute $XDG_STATE_HOME), else
// "~/.local/state/<program>/", made with mode 0700. A folder that cannot be
// made, or that is not the user's own, means no file log; nothing is printed
// about it.
//
// Example:
//   CORVANE_LOG(CORVANE_LOG_INFO, "merged %d rows", count);
//
// Thread-safety: every function may be called from any thread. The first
// set-up, and the first reach into log4cpp's hierarchy (which log4cpp builds
// without a lock), run exactly once even when several threads log first at once;
// after it, writing relies on log4cpp's own locking. No exception leaves the
// facade. Lines are written as plain text: a "%" in a message stays as is.
#pragma once

#include <log4cpp/BasicLayout.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/LoggingEvent.hh>

#include <string>

#include "corvane/export.h"

// The four levels log_handler writes (log4cpp priorities).
#define CORVANE_LOG_ERROR 300  // "(file:function, line)message"
#define CORVANE_LOG_WARN 400   // "(function)message"
#define CORVANE_LOG_INFO 600   // the message alone
#define CORVANE_LOG_DEBUG 700  // the message alone; dropped until set-up raises the root to 700

#define CORVANE_LOG(level, ...) log_handler(__func__, __FILE__, __LINE__, (level), __VA_ARGS__)

// log4cpp's root category once the facade has been set up; null before.
CORVANE_API extern log4cpp::Category* g_root;

// Sets logging up once (see above); later calls return at once. The
// argument is not used.
CORVANE_API void InitLog(const char* unused);

// Creates the log folder and, only when the root category has no appender
// yet, attaches a rolling file named fileName (null: "vavarezu.log") in it
// and raises the root to level 700. Sets g_root.
CORVANE_API void setCategoryAppender(const char* fileName);
CORVANE_API void setCategoryAppenderSafe(const char* fileName);

// Formats one message printf-style (at most 2048 bytes) and writes it at
// level 300, 400, 600 or 700 when the root category's level is at least
// that; other levels, a null or empty format and an empty message write
// nothing. A null function or file prints as "".
CORVANE_API void log_handler(const char* function, const char* file, int line, int level,
                             const char* format, ...) __attribute__((format(printf, 5, 6)));

// The wide-character entry: accepts its arguments and writes nothing.
CORVANE_API void wlog_handler(int level, const wchar_t* format, ...);

// The console line: "dd/mm hh:mm:ss " (local time), the priority name
// right-aligned in five characters, the nested diagnostic context, ": ",
// "[category] " unless the category is the root, the message, a newline.
class CORVANE_API MyLogLayout : public log4cpp::BasicLayout {
 public:
  ~MyLogLayout() override;
  std::string format(const log4cpp::LoggingEvent& event) override;
};
