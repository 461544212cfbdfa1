// Command-line flags for a generator's parameters: a table of (flag, help,
// member) per parameter set, read by these templates, so each generator's
// tools take the same "--name value" flags with the same checks.
//
//   const GenOption<MyParams> kOptions[] = {
//       {"--messages", "destination messages", &MyParams::messages, nullptr},
//       {"--group-share", "share of chats that are groups", nullptr, &MyParams::groupShare}};
//   if (IsGenOption(kOptions, flag)) err = ApplyGenOption(kOptions, params, flag, value);
//
// Every parameter set has a `uint64_t seed`, set by "--seed".
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace corvane_storegen {

template <class P>
struct GenOption {
  const char* flag;
  const char* help;
  int64_t P::*count;  // a whole number, or
  double P::*share;   // a number between 0 and 1
};

template <class P, size_t N>
const GenOption<P>* FindGenOption(const GenOption<P> (&options)[N], const std::string& flag) {
  for (const GenOption<P>& o : options)
    if (flag == o.flag) return &o;
  return nullptr;
}

template <class P, size_t N>
bool IsGenOption(const GenOption<P> (&options)[N], const std::string& flag) {
  return flag == "--seed" || FindGenOption(options, flag);
}

// Sets the parameter flag names from value; empty on success, else why not.
template <class P, size_t N>
std::string ApplyGenOption(const GenOption<P> (&options)[N], P& params, const std::string& flag,
                           const std::string& value) {
  char* end = nullptr;
  errno = 0;
  if (flag == "--seed") {
    unsigned long long v = std::strtoull(value.c_str(), &end, 10);
    if (value.empty() || *end || errno) return flag + " needs a whole number";
    params.seed = v;
    return {};
  }
  const GenOption<P>* o = FindGenOption(options, flag);
  if (!o) return "unknown flag " + flag;
  if (o->count) {
    long long v = std::strtoll(value.c_str(), &end, 10);
    if (value.empty() || *end || errno || v < 0) return flag + " needs a whole number";
    params.*(o->count) = v;
  } else {
    double v = std::strtod(value.c_str(), &end);
    if (value.empty() || *end || errno) return flag + " needs a number between 0 and 1";
    params.*(o->share) = v;
  }
  return {};
}

// One line per flag, with its default.
template <class P, size_t N>
std::string GenOptionsHelp(const GenOption<P> (&options)[N], const P& d) {
  std::string out = "  --seed N                 seed of every random choice (" + std::to_string(d.seed) + ")\n";
  for (const GenOption<P>& o : options) {
    std::string line = std::string("  ") + o.flag + (o.count ? " N" : " F");
    // A flag longer than the column still gets a space before its help.
    line.resize(std::max<size_t>(27, line.size() + 1), ' ');
    line += o.help;
    line += " (" + (o.count ? std::to_string(d.*(o.count)) : std::to_string(d.*(o.share))) + ")\n";
    out += line;
  }
  return out;
}

}  // namespace corvane_storegen
