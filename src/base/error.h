// Error values: the one error convention of the code base.
//
// An Error is either absent (success) or carries a text. Operations return a result
// together with an Error, in the manner of "value, err". A layer that adds context wraps
// the cause as "prefix: cause" (Wrap). Errors made by New() carry an identity, so the
// few errors that callers must recognise (a STUN time-out, a closed queue, a missing
// attribute) are compared with Is(), never by text. Copies share the identity.
//
// Thread-safety: an Error is immutable; copies may be used from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kestrelix::base {

class Error {
 public:
  Error() = default;  // no error

  // A new error with its own identity.
  static Error New(std::string text) {
    Error e;
    e.rep_ = std::make_shared<const std::string>(std::move(text));
    return e;
  }

  // True when an error is present.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The error's text; empty when no error is present.
  const std::string& text() const {
    static const std::string kEmpty;
    return rep_ ? *rep_ : kEmpty;
  }

  // Identity comparison: true when both are the same error value (copies included).
  bool Is(const Error& target) const { return rep_ != nullptr && rep_ == target.rep_; }

 private:
  std::shared_ptr<const std::string> rep_;
};

// "prefix: cause" as a new error.
[[nodiscard]] inline Error Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return Error::New(std::move(text));
}

// A value together with an error; `value` is meaningful only when `err` is absent.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace kestrelix::base
