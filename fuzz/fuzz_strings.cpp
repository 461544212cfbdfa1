// Strings and paths from outside: the string and path helpers, the WeChat
// path pair, and the command line's own readings of its arguments (the
// merger kind, a path made absolute, the two WeChat paths joined), each
// held to what it promises on any text.
#include <cerrno>
#include <climits>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

#include "corvane/std_path.h"
#include "corvane/std_str.h"
#include "fuzz_common.h"
#include "host.h"
#include "merge/wechat/WeChatNames.h"

namespace {

// The narrow helpers that edit in place each get a fresh copy of p, so one result cannot feed the
// next. f, the formatted copy, is the measure for the parent and the name.
void Paths(const std::string& p) {
  std::string f = p;
  STD_PATH_FormatA(f);
  FUZZ_EXPECT(f.find('\\') == std::string::npos && f.size() <= p.size());
  std::string parent;
  if (STD_PATH_GetUpFolderA(p, parent)) {
    FUZZ_EXPECT(!parent.empty() && parent[0] != '\0');
    // The parent is held against f, not p, because p may still hold backslashes. A lone "/" passes
    // without being a prefix of f.
    FUZZ_EXPECT(parent == "/" || f.compare(0, parent.size(), parent) == 0);
  }
  const std::string name = STD_PATH_GetNameA(p, true);
  FUZZ_EXPECT(name.find('/') == std::string::npos && name.size() <= f.size());
  const std::string stem = STD_PATH_GetNameA(p, false);
  // The stem ends before the first dot, not the last: for "a.tar.gz" it can be "a" but not
  // "a.tar".
  FUZZ_EXPECT(name.compare(0, stem.size(), stem) == 0 && stem.find('.') == std::string::npos);
  std::string slashed = p;
  STD_PATH_AddSlashA(slashed);
  // Empty stays empty; a slash added to it would turn no path into the root.
  FUZZ_EXPECT(p.empty() ? slashed.empty() : slashed.back() == '/');
  std::string unslashed = p;
  STD_PATH_RemoveSlashA(unslashed);
  std::wstring w = STD_CA2W(p);
  STD_PATH_FormatW(w);
  std::wstring wparent;
  STD_PATH_GetUpFolderW(w, wparent);
  STD_PATH_GetNameW(w, false);
}

void Strings(const std::string& a, const std::string& b, const std::string& c) {
  std::vector<std::string> pieces;
  STD_SplitA(a, b, pieces);
  FUZZ_EXPECT(!pieces.empty());
  const std::string delims = b.substr(0, b.find('\0'));
  // One delimiter can be put back: "a,,b" split at "," gives "a", "" and "b", which join to the
  // same text. With several, which of them stood at a cut is lost.
  if (delims.size() == 1) {
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) joined += (i ? delims : "") + pieces[i];
    FUZZ_EXPECT(joined == a);
    FUZZ_EXPECT(STD_FormatVectorA(pieces, delims) == a);
  }
  std::string replaced = a;
  STD_ReplaceAllA(replaced, b, c);
  // An empty b would match at i = 0 and add 0 to i, so the reference loop would not end.
  if (!b.empty() && b != c) {
    // One left-to-right pass, as a reference does it.
    std::string ref;
    for (size_t i = 0; i < a.size();) {
      // i moves past the match in a, so text brought in by c is not searched again: "aaa" with
      // "aa" replaced by "b" gives "ba".
      if (a.compare(i, b.size(), b) == 0) { ref += c; i += b.size(); }
      else ref += a[i++];
    }
    FUZZ_EXPECT(replaced == ref);
  }
  const std::string decoded = STD_UrlDecodingA(a);
  FUZZ_EXPECT(decoded.size() <= a.size());
  if (a.find('%') == std::string::npos) FUZZ_EXPECT(decoded == a);

  errno = 0;
  const long ref = std::strtol(a.c_str(), nullptr, 10);
  const int n = STD_GetNumA(a);
  // long may be wider than int, so the reference is clamped: with a 64-bit long, "3000000000" must
  // give 2147483647.
  FUZZ_EXPECT(n == (ref > INT_MAX ? INT_MAX : ref < INT_MIN ? INT_MIN : static_cast<int>(ref)));
  FUZZ_EXPECT(STD_IsNumA(a) == (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos));

  const int ab = STD_CompareNoCaseA(a, b), ba = STD_CompareNoCaseA(b, a);
  FUZZ_EXPECT((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
  const int vab = STD_CompareVerionA(a, b), vba = STD_CompareVerionA(b, a);
  FUZZ_EXPECT((vab < 0) == (vba > 0) && (vab == 0) == (vba == 0) && STD_CompareVerionA(a, a) == 0);

  // The last argument is -2 when c is empty and grows with c, so negative values are tried as well
  // as ones past a's end.
  const std::string mid = STD_GetMidStrA(a, b, c, static_cast<int>(c.size()) - 2);
  FUZZ_EXPECT(mid.size() <= a.size());
  std::string trimmed = a;
  STD_TrimA(trimmed);
  FUZZ_EXPECT(trimmed.empty() || (trimmed.front() != ' ' && trimmed.back() != ' '));
  FUZZ_EXPECT(a.find(trimmed) != std::string::npos);

  const std::string formatted = STD_FormatA("%s|%s", a.c_str(), b.c_str());
  // Long output must be cut: two texts of 2000 bytes would make 4001.
  FUZZ_EXPECT(formatted.size() <= 2048);

  // The wide twins go through UTF-8.
  const std::string text = a.substr(0, a.find('\0'));
  if (fuzz::IsStrictUtf8(text)) FUZZ_EXPECT(STD_CW2A(STD_CA2W(text)) == text);
  FUZZ_EXPECT(fuzz::IsStrictUtf8(STD_CW2A(STD_CA2W(text))));
  std::wstring wa = STD_CA2W(text), wb = STD_CA2W(b.substr(0, b.find('\0')));
  std::vector<std::wstring> wpieces;
  STD_SplitW(wa, wb, wpieces);
  std::wstring wt = wa;
  STD_TrimW(wt);
  STD_GetNumW(wa);
  STD_GetMidStrW(wa, wb, wb, 0);
}

void PathPairs(const std::string& a, const std::string& b) {
  using corvane::wechat::SplitPathPair;
  std::string m = "unset", c = "unset";
  if (SplitPathPair(a, &m, &c)) {
    FUZZ_EXPECT(!m.empty() && !c.empty() && m.find("^#^#") == std::string::npos);
    FUZZ_EXPECT(m + "^#^#" + c == a);
  } else {
    // A failed split must leave both outputs alone, which the "unset" marks show.
    FUZZ_EXPECT(m == "unset" && c == "unset");
  }
  // The command line joins two paths its checks let through; the merger
  // must split them back into the same two.
  const std::optional<std::string> am = corvane_host::AbsolutePath(a), ac = corvane_host::AbsolutePath(b);
  if (!am || !ac || am->empty() || ac->empty()) return;
  for (const std::string* p : {&*am, &*ac}) {
    FUZZ_EXPECT((*p)[0] == '/');
    FUZZ_EXPECT(*p == "/" || (p->find("//") == std::string::npos && p->find("/./") == std::string::npos &&
                              p->back() != '/'));
  }
  if (am->find("^#^#") != std::string::npos || ac->find("^#^#") != std::string::npos) return;
  // With "/x^#" in front, the joined text "/x^#^#^#/y" holds a mark two bytes early and also reads
  // as "/x" and "^#/y", so such a pair is left out.
  if (am->size() >= 2 && am->compare(am->size() - 2, 2, "^#") == 0) return;
  const std::string joined = corvane_host::JoinWeChatPaths(*am, *ac);
  FUZZ_EXPECT(SplitPathPair(joined, &m, &c) && m == *am && c == *ac);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in{data, size};
  const std::string a = in.Part(), b = in.Part(), c = in.Rest();
  Paths(a);
  Strings(a, b, c);
  PathPairs(a, b);
  const corvane_host::Kind* kind = corvane_host::FindKind(a);
  // A number counts only in its plain spelling: "01" must not find a kind of type 1.
  if (kind) FUZZ_EXPECT(a == kind->name || a == std::to_string(kind->type));
  return 0;
}
