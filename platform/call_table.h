// How a backend's table of host calls is made from one list of its calls.
//
// A list is a macro that applies X to each call:
//   X(name, result, (parameters), (arguments), failure)
// `failure` is what the call returns when it fails (its error left where
// the host leaves it). From the list come the table's members, the table of
// the real calls (functions of the same names in a namespace `real`), and in
// the tests the fault seam's wrappers: one list, so no call can be in one of
// them and missing from another.
#pragma once

// A member of the table: a pointer to a function of the call's shape.
#define IMGUNPACK_CALL_MEMBER(name, result, parameters, arguments, failure) \
  result(*name) parameters;
// An entry of the table of real calls.
#define IMGUNPACK_CALL_REAL(name, result, parameters, arguments, failure) .name = real::name,

namespace imgunpack::platform {

// Puts a table back as it was when the guard was made, however the scope is
// left (a failed assertion included), so no fake outlives its test.
template <typename TTable>
class TCallsGuard {
 public:
  explicit TCallsGuard(TTable& table) : table_(table), saved_(table) {}
  ~TCallsGuard() { table_ = saved_; }
  TCallsGuard(const TCallsGuard&) = delete;
  TCallsGuard& operator=(const TCallsGuard&) = delete;

 private:
  TTable& table_;
  TTable saved_;
};

}  // namespace imgunpack::platform
