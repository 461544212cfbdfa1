// SQLParam: one value bound to a positional parameter ("?") of a statement.
//
// A value is NULL, a 64-bit integer, a double, a text or a blob. Texts and
// blobs are copied into the value, so a list may be built from temporaries.
// Every value that comes from the host or from a database reaches SQL this
// way, never as part of a statement's text.
//
//   SQLParams params = {SQLParam("3A12"), SQLParam(int64_t{5}), SQLParam()};
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

class SQLParam {
 public:
  enum class Kind { Null, Integer, Real, Text, Blob };

  SQLParam(std::nullptr_t = nullptr) : kind_(Kind::Null) {}
  template <typename T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
  SQLParam(T v) : kind_(Kind::Integer), i_(static_cast<int64_t>(v)) {}
  SQLParam(double v) : kind_(Kind::Real), d_(v) {}
  // A null pointer binds NULL.
  SQLParam(const char* text) : kind_(text ? Kind::Text : Kind::Null), s_(text ? text : "") {}
  SQLParam(std::string text) : kind_(Kind::Text), s_(std::move(text)) {}
  static SQLParam Blob(const void* data, size_t n);

  Kind kind() const { return kind_; }
  int64_t integer() const { return i_; }
  double real() const { return d_; }
  const std::string& bytes() const { return s_; }  // text or blob bytes

 private:
  Kind kind_;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
};
using SQLParams = std::vector<SQLParam>;
