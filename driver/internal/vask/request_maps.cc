/*
 * Turns connection and transaction settings into the maps that requests carry, leaving out entries
 * that are unset or that the protocol version does not take. The three transaction types share one
 * builder for the common entries, and those for protocols 4 and 5 add their own on top. Nothing is
 * kept between calls; the only side effect is the log record for a rounded time-out.
 */
#include "driver/internal/vask/request_maps.h"

namespace zarvo::internal::vask {
namespace {

constexpr int64_t kNanosPerMilli = 1'000'000;

// The entries every protocol's transaction metadata shares.
dbtype::Map commonMeta(db::AccessMode mode, const std::vector<std::string>& bookmarks,
                       base::Duration timeout, const dbtype::Map& tx_meta, log::Logger& logger,
                       std::string_view component, std::string_view log_id) {
  dbtype::Map meta;
  if (mode == db::ReadMode) meta.emplace("mode", "r");
  if (!bookmarks.empty())
    meta.emplace("bookmarks", dbtype::List(bookmarks.begin(), bookmarks.end()));
  const int64_t nanos = timeout.Nanoseconds();
  int64_t millis = nanos / kNanosPerMilli;
  // 1,500,000 ns gives 1 ms with a remainder of 500,000, so 2 is sent. The unset value is
  // negative, and so its remainder is never above zero: it is neither rounded nor logged.
  if (nanos % kNanosPerMilli > 0) {
    logger.Info(component, log_id,
                "The transaction timeout was rounded up to the next millisecond due to a "
                "fractional millisecond value in the config.");
    ++millis;
  }
  // Rounding has already lifted any positive time-out to at least 1, so only zero and negative
  // values are left out.
  if (millis > 0) meta.emplace("tx_timeout", millis);
  if (!tx_meta.empty()) meta.emplace("tx_metadata", tx_meta);
  return meta;
}

// Leaves the key out altogether, so an unset name is never sent as an empty string.
void addIfNotEmpty(dbtype::Map& m, std::string_view key, std::string_view value) {
  if (!value.empty()) m.emplace(std::string(key), value);
}

}  // namespace

dbtype::Map newHelloMap(const helloFields& f) {
  const int major = f.version.Major;
  const int minor = f.version.Minor;
  dbtype::Map hello;
  hello.emplace("user_agent", f.userAgent);
  if (major >= 4 && !f.routingContext.empty()) {
    dbtype::Map routing;
    for (const auto& [k, v] : f.routingContext) routing.emplace(k, v);
    hello.emplace("routing", std::move(routing));
  }
  if (major == 4 && minor >= 3) hello.emplace("patch_vask", dbtype::List{"utc"});
  if (major >= 5 && minor >= 3) {
    hello.emplace("vask_agent", dbtype::Map{{"product", f.vaskAgent.product},
                                            {"platform", f.vaskAgent.platform},
                                            {"language", f.vaskAgent.language}});
  }
  // From 5.1 the token travels in LOGON.
  if (major < 5 || minor == 0) {
    for (const auto& [k, v] : f.token) hello.emplace(k, v);  // keeps an existing entry
  }
  if (major >= 5) f.notificationConfig.ToMeta(hello, f.version);
  return hello;
}

dbtype::Map internalTx3::toMeta(log::Logger& logger, std::string_view log_id) const {
  return commonMeta(mode, bookmarks, timeout, txMeta, logger, "vask3", log_id);
}

dbtype::Map internalTx4::toMeta(log::Logger& logger, std::string_view log_id) const {
  dbtype::Map meta = commonMeta(mode, bookmarks, timeout, txMeta, logger, "vask4", log_id);
  addIfNotEmpty(meta, "db", databaseName);
  addIfNotEmpty(meta, "imp_user", impersonatedUser);
  return meta;
}

dbtype::Map internalTx5::toMeta(log::Logger& logger, std::string_view log_id, int minor) const {
  dbtype::Map meta = commonMeta(mode, bookmarks, timeout, txMeta, logger, "vask5", log_id);
  addIfNotEmpty(meta, "db", databaseName);
  addIfNotEmpty(meta, "imp_user", impersonatedUser);
  // The minor version is passed along because the filters are written for a specific protocol
  // version.
  notificationConfig.ToMeta(meta, zarvo::db::ProtocolVersion{5, minor});
  return meta;
}

dbtype::Map routeExtras(std::string_view database, std::string_view impersonated_user) {
  dbtype::Map extras;
  addIfNotEmpty(extras, "db", database);
  addIfNotEmpty(extras, "imp_user", impersonated_user);
  return extras;
}

}  // namespace zarvo::internal::vask
