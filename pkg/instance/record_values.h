#pragma once

// Reading the values of the records that the runners' queries give. Value N is the N-th
// returned column, counted from 1.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/fmt.h"
#include "base/result.h"
#include "driver/zarvo/result.h"

namespace agent::instance::record_internal {

// The number of values the record holds; 0 for no record.
inline size_t Size(const zarvo::RecordPtr& record) { return record ? record->Values.size() : 0; }

// None when the record holds at least `n` values, else "record holds %d values, %d expected".
inline base::Error Need(const zarvo::RecordPtr& record, size_t n) {
  if (Size(record) >= n) return nullptr;
  return base::Errorf("record holds %d values, %d expected", Size(record), n);
}

// Value `n`, counted from 1; the caller has checked the size with Need.
inline const zarvo::dbtype::Value& At(const zarvo::RecordPtr& record, size_t n) {
  return record->Values[n - 1];
}

// Value `n` when it is text; else the error `format` filled with the value. A short record
// fails with Need's error.
inline base::Result<std::string> Text(const zarvo::RecordPtr& record, size_t n,
                                      std::string_view format) {
  if (base::Error err = Need(record, n)) return err;
  const zarvo::dbtype::Value& v = At(record, n);
  if (const auto* s = v.As<std::string>()) return *s;
  return base::Errorf(format, v);
}

}  // namespace agent::instance::record_internal
