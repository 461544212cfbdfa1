// whatsapp-gen: writes a destination and/or source WhatsApp chat store of
// one parameter set (see whatsapp_gen.h).
//
//   whatsapp-gen --small --dst dst.sqlite --src src.sqlite
//   whatsapp-gen --messages 1000000 --chats 5000 --new-messages 100000 --dst d.sqlite --src s.sqlite
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "whatsapp_gen.h"
#include "whatsapp_gen_options.h"

using namespace corvane_storegen;

namespace {

// The values in the parameter list are those of the set passed in, so --small --help shows the
// smoke sizes if --small is on the line.
void Usage(const WhatsAppGenParams& defaults) {
  std::fprintf(stderr,
               "usage: whatsapp-gen [--small] [--force] [--dst FILE] [--src FILE] [parameters]\n"
               "  --small                  smoke size (other flags then change it)\n"
               "  --force                  replace files that already stand there\n"
               "parameters:\n%s",
               WhatsAppGenOptionsHelp(defaults).c_str());
}

// An empty path means this side was not asked for and counts as success, so main can call it for
// both sides.
bool Make(const WhatsAppGenParams& p, WhatsAppSide side, const std::string& path, bool force) {
  if (path.empty()) return true;
  // SQLite would take a leftover -wal or -journal file for the new database's own, so they go
  // along with it. A file that isn't there just makes unlink fail, which is ignored.
  if (force)
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
  auto start = std::chrono::steady_clock::now();
  std::string err = GenerateWhatsAppStore(p, side, path);
  if (!err.empty()) {
    std::fprintf(stderr, "whatsapp-gen: %s\n", err.c_str());
    return false;
  }
  std::printf("%s written in %.1f s\n", path.c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  WhatsAppGenParams p;
  // The smoke size is applied in a pass of its own because it replaces the whole set: "--chats 10
  // --small" still ends with 10 chats.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--small") p = WhatsAppGenParams::Small();
  std::string dst, src;
  bool force = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--small") continue;
    if (flag == "--force") {
      force = true;
      continue;
    }
    if (flag == "-h" || flag == "--help") {
      Usage(p);
      return 0;
    }
    // The flags left at this point take a value, so one standing last is a usage error.
    if (i + 1 >= argc) {
      Usage(p);
      return 2;
    }
    std::string value = argv[++i];
    if (flag == "--dst") {
      dst = value;
    } else if (flag == "--src") {
      src = value;
    } else {
      std::string err = ApplyWhatsAppGenOption(p, flag, value);
      if (!err.empty()) {
        std::fprintf(stderr, "whatsapp-gen: %s\n", err.c_str());
        return 2;
      }
    }
  }
  if (dst.empty() && src.empty()) {
    Usage(p);
    return 2;
  }
  std::string invalid = p.Validate();
  if (!invalid.empty()) {
    std::fprintf(stderr, "whatsapp-gen: %s\n", invalid.c_str());
    return 2;
  }
  // A failed destination stops the source from being started. Exit code 1 means a store failed, 2
  // a bad command line.
  return Make(p, WhatsAppSide::kDestination, dst, force) && Make(p, WhatsAppSide::kSource, src, force) ? 0 : 1;
}
