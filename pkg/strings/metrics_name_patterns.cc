/*
 * Holds two lists of glob patterns as text and turns each into one combined matcher. The first
 * call of an accessor passes its list through CompileOrDie to getMatchers, which splits the text
 * and hands all the parts to NewGlobAnyMatcher together. The accessor keeps the resulting pointer
 * in a function-local static, so later calls only dereference it. A list that fails to compile
 * ends the process, while getMatchers called directly returns the error to its caller.
 */
#include "pkg/strings/metrics_name_patterns.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace agent::strings::metrics_name_internal {

// Each pattern is "**." followed by the end of a metric name.
constinit const std::string_view dbmsMetricsMatchersList =
    "**.vask.accumulated_processing_time\n"
    "**.vask.accumulated_queue_time\n"
    "**.vask.connections_closed\n"
    "**.vask.connections_idle\n"
    "**.vask.connections_opened\n"
    "**.vask.connections_running\n"
    "**.vask.messages_done\n"
    "**.vask.messages_failed\n"
    "**.vask.messages_received\n"
    "**.vask.messages_started\n"
    "**.vask.sessions_started\n"
    "**.db.operation.count.create\n"
    "**.db.operation.count.drop\n"
    "**.db.operation.count.failed\n"
    "**.db.operation.count.recovered\n"
    "**.db.operation.count.start\n"
    "**.db.operation.count.stop\n"
    "**.page_cache.bytes_read\n"
    "**.page_cache.bytes_written\n"
    "**.page_cache.eviction_exceptions\n"
    "**.page_cache.evictions\n"
    "**.page_cache.flushes\n"
    "**.page_cache.hit_ratio\n"
    "**.page_cache.hits\n"
    "**.page_cache.iops\n"
    "**.page_cache.merges\n"
    "**.page_cache.page_faults\n"
    "**.page_cache.pins\n"
    "**.page_cache.unpins\n"
    "**.page_cache.usage_ratio\n"
    "**.page_cache.evictions.cooperative\n"
    "**.page_cache.throttled.millis\n"
    "**.page_cache.throttled.times\n"
    "**.pool.vask.free\n"
    "**.pool.vask.total_size\n"
    "**.pool.vask.total_used\n"
    "**.pool.vask.used_heap\n"
    "**.pool.vask.used_native\n"
    "**.pool.http.free\n"
    "**.pool.http.total_size\n"
    "**.pool.http.total_used\n"
    "**.pool.http.used_heap\n"
    "**.pool.http.used_native\n"
    "**.pool.http_transaction.free\n"
    "**.pool.http_transaction.total_size\n"
    "**.pool.http_transaction.total_used\n"
    "**.pool.http_transaction.used_heap\n"
    "**.pool.http_transaction.used_native\n"
    "**.pool.other.free\n"
    "**.pool.other.total_size\n"
    "**.pool.other.total_used\n"
    "**.pool.other.used_heap\n"
    "**.pool.other.used_native\n"
    "**.pool.page_cache.free\n"
    "**.pool.page_cache.total_size\n"
    "**.pool.page_cache.total_used\n"
    "**.pool.page_cache.used_heap\n"
    "**.pool.page_cache.used_native\n"
    "**.pool.recent_query_buffer.free\n"
    "**.pool.recent_query_buffer.total_size\n"
    "**.pool.recent_query_buffer.total_used\n"
    "**.pool.recent_query_buffer.used_heap\n"
    "**.pool.recent_query_buffer.used_native\n"
    "**.pool.transaction.free\n"
    "**.pool.transaction.total_size\n"
    "**.pool.transaction.total_used\n"
    "**.pool.transaction.used_heap\n"
    "**.pool.transaction.used_native\n"
    "**.server.threads.jetty.all\n"
    "**.server.threads.jetty.idle\n"
    "**.vm.file.descriptors.count\n"
    "**.vm.file.descriptors.maximum\n"
    "**.vm.gc.count.g1_old_generation\n"
    "**.vm.gc.count.g1_young_generation\n"
    "**.vm.gc.time.g1_old_generation\n"
    "**.vm.gc.time.g1_young_generation\n"
    "**.vm.heap.committed\n"
    "**.vm.heap.max\n"
    "**.vm.heap.used\n"
    "**.vm.memory.buffer.direct.capacity\n"
    "**.vm.memory.buffer.direct.count\n"
    "**.vm.memory.buffer.direct.used\n"
    "**.vm.memory.buffer.mapped.capacity\n"
    "**.vm.memory.buffer.mapped.count\n"
    "**.vm.memory.buffer.mapped.used\n"
    "**.vm.memory.pool.compressed_class_space\n"
    "**.vm.memory.pool.g1_eden_space\n"
    "**.vm.memory.pool.g1_old_gen\n"
    "**.vm.memory.pool.g1_survivor_space\n"
    "**.vm.memory.pool.metaspace\n"
    "**.vm.pause_time\n"
    "**.vm.thread.count\n"
    "**.vm.thread.total\n"
    "**.velunor.core.discovery.cluster.converged\n"
    "**.velunor.core.discovery.cluster.members\n"
    "**.velunor.core.discovery.cluster.unreachable\n"
    "**.velunor.core.discovery.replicated_data.member_data.invisible\n"
    "**.velunor.core.discovery.replicated_data.member_data.visible\n"
    "**.velunor.core.discovery.replicated_data.member_db_state.invisible\n"
    "**.velunor.core.discovery.replicated_data.member_db_state.visible\n"
    "**.velunor.core.discovery.replicated_data.per_db_leader_name.invisible\n"
    "**.velunor.core.discovery.replicated_data.per_db_leader_name.visible\n"
    "**.velunor.core.discovery.replicated_data.raft_id_published_by_member.invisible\n"
    "**.velunor.core.discovery.replicated_data.raft_id_published_by_member.visible\n"
    "**.velunor.core.discovery.replicated_data.raft_member_mapping.invisible\n"
    "**.velunor.core.discovery.replicated_data.raft_member_mapping.visible";

// Adjacent literals join into one string, so a line that lost its "\n" would fuse with the next
// pattern, and a "\n" after the last one would add an empty pattern. An ending must match in full,
// which is why "active" and "active_read" are separate lines. The inner "**" in the pool patterns
// stands for a database name: "zarvo.mydb.pool.other.mydb.free" matches "**.pool.other.**.free",
// but "zarvo.pool.other.free" does not and belongs to the server list.
constinit const std::string_view databaseMetricsMatchersList =
    "**.check_point.duration\n"
    "**.check_point.events\n"
    "**.check_point.total_time\n"
    "**.quorel.replan_events\n"
    "**.quorel.replan_wait_time\n"
    "**.db.query.execution.failure\n"
    "**.db.query.execution.success\n"
    "**.db.query.execution.latency.millis\n"
    "**.ids_in_use.node\n"
    "**.ids_in_use.property\n"
    "**.ids_in_use.relationship\n"
    "**.ids_in_use.relationship_type\n"
    "**.log.append_batch_size\n"
    "**.log.appended_bytes\n"
    "**.log.flushes\n"
    "**.log.rotation_duration\n"
    "**.log.rotation_events\n"
    "**.log.rotation_total_time\n"
    "**.zarvo.count.node\n"
    "**.zarvo.count.relationship\n"
    "**.store.size.database\n"
    "**.store.size.total\n"
    "**.transaction.active\n"
    "**.transaction.active_read\n"
    "**.transaction.active_write\n"
    "**.transaction.committed\n"
    "**.transaction.committed_read\n"
    "**.transaction.committed_write\n"
    "**.transaction.last_closed_tx_id\n"
    "**.transaction.last_committed_tx_id\n"
    "**.transaction.peak_concurrent\n"
    "**.transaction.rollbacks\n"
    "**.transaction.rollbacks_read\n"
    "**.transaction.rollbacks_write\n"
    "**.transaction.started\n"
    "**.transaction.terminated\n"
    "**.transaction.terminated_read\n"
    "**.transaction.terminated_write\n"
    "**.transaction.tx_size_heap\n"
    "**.transaction.tx_size_native\n"
    "**.pool.other.**.free\n"
    "**.pool.other.**.total_size\n"
    "**.pool.other.**.total_used\n"
    "**.pool.other.**.used_heap\n"
    "**.pool.other.**.used_native\n"
    "**.pool.transaction.**.free\n"
    "**.pool.transaction.**.total_size\n"
    "**.pool.transaction.**.total_used\n"
    "**.pool.transaction.**.used_heap\n"
    "**.pool.transaction.**.used_native\n"
    "**.velunor.catchup.tx_pull_requests_received\n"
    "**.velunor.read_replica.pull_update_highest_tx_id_received\n"
    "**.velunor.read_replica.pull_update_highest_tx_id_requested\n"
    "**.velunor.read_replica.pull_updates\n"
    "**.velunor.core.append_index\n"
    "**.velunor.core.applied_index\n"
    "**.velunor.core.commit_index\n"
    "**.velunor.core.is_leader\n"
    "**.velunor.core.last_leader_message\n"
    "**.velunor.core.message_processing_delay\n"
    "**.velunor.core.message_processing_timer\n"
    "**.velunor.core.replication_attempt\n"
    "**.velunor.core.replication_fail\n"
    "**.velunor.core.replication_maybe\n"
    "**.velunor.core.replication_new\n"
    "**.velunor.core.replication_success\n"
    "**.velunor.core.term\n"
    "**.velunor.core.tx_retries\n"
    "**.velunor.core.in_flight_cache.element_count\n"
    "**.velunor.core.in_flight_cache.hits\n"
    "**.velunor.core.in_flight_cache.max_bytes\n"
    "**.velunor.core.in_flight_cache.max_elements\n"
    "**.velunor.core.in_flight_cache.misses\n"
    "**.velunor.core.in_flight_cache.total_bytes\n"
    "**.velunor.core.message_processing_timer.append_entries_request\n"
    "**.velunor.core.message_processing_timer.append_entries_response\n"
    "**.velunor.core.message_processing_timer.election_timeout\n"
    "**.velunor.core.message_processing_timer.heartbeat\n"
    "**.velunor.core.message_processing_timer.heartbeat_response\n"
    "**.velunor.core.message_processing_timer.heartbeat_timeout\n"
    "**.velunor.core.message_processing_timer.leadership_transfer_proposal\n"
    "**.velunor.core.message_processing_timer.leadership_transfer_rejection\n"
    "**.velunor.core.message_processing_timer.leadership_transfer_request\n"
    "**.velunor.core.message_processing_timer.log_compaction_info\n"
    "**.velunor.core.message_processing_timer.new_batch_request\n"
    "**.velunor.core.message_processing_timer.new_entry_request\n"
    "**.velunor.core.message_processing_timer.pre_vote_request\n"
    "**.velunor.core.message_processing_timer.pre_vote_response\n"
    "**.velunor.core.message_processing_timer.prune_request\n"
    "**.velunor.core.message_processing_timer.status_response\n"
    "**.velunor.core.message_processing_timer.vote_request\n"
    "**.velunor.core.message_processing_timer.vote_response\n"
    "**.velunor.core.raft_log_entry_prefetch_buffer.async_put\n"
    "**.velunor.core.raft_log_entry_prefetch_buffer.bytes\n"
    "**.velunor.core.raft_log_entry_prefetch_buffer.lag\n"
    "**.velunor.core.raft_log_entry_prefetch_buffer.size\n"
    "**.velunor.core.raft_log_entry_prefetch_buffer.sync_put";

namespace {

// Kept for the whole run and never destroyed (no order problems at exit).
const std::shared_ptr<const Matcher>* CompileOrDie(std::string_view text) {
  // The separator has to be the line feed that ends each literal above. With another one a whole
  // list would be taken as a single pattern.
  base::Result<std::shared_ptr<const Matcher>> matcher = getMatchers(text, "\n");
  if (!matcher) {
    // Only a broken build can get here: the lists are constants checked by the tests.
    std::fprintf(stderr, "%s\n", matcher.error().Message().c_str());
    // Going on without a matcher would leave the accessors nothing to return a reference to, and
    // they have no way to report an error.
    std::abort();
  }
  // The shared_ptr is moved to the heap and deliberately has no owner that deletes it. The
  // accessors hand out plain references, and these stay valid even for code that runs in static
  // destructors.
  return new std::shared_ptr<const Matcher>(std::move(*matcher));
}

}  // namespace

// Splitting keeps empty parts: "a\n" gives "a" and an empty pattern, and an empty text gives one
// empty pattern. Nothing is trimmed either, so a blank around a pattern becomes part of it.
base::Result<std::shared_ptr<const Matcher>> getMatchers(std::string_view text,
                                                         std::string_view separator) {
  // A private copy is needed because the carriage returns are erased in place and `text` is only a
  // view.
  std::string normalised(text);
  if (separator == "\n") {
    // Each erase removes the CR and leaves `at` on the line feed, where the search goes on. One CR
    // is dropped per line feed: "a\r\r\nb" becomes "a\r\nb", whose first part is then "a\r".
    for (size_t at = 0; (at = normalised.find("\r\n", at)) != std::string::npos;) {
      normalised.erase(at, 1);
    }
  }
  // The parts are views into `normalised`, not copies. It must not be changed once splitting has
  // begun, and the views are good only until this function returns.
  std::vector<std::string_view> parts;
  std::string_view rest = normalised;
  for (;;) {
    // An empty separator would be found at position 0 every time, and the loop would add empty
    // parts without end. Treating it as not found makes the whole text one pattern.
    const size_t at = separator.empty() ? std::string_view::npos : rest.find(separator);
    // When no separator is left, `at` is npos and substr takes everything that remains, so the
    // last part needs no code of its own.
    parts.push_back(rest.substr(0, at));
    // The exit must come before the prefix is removed. With a separator of one character, npos + 1
    // wraps to 0, nothing would be removed, and the same last part would be added for ever.
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + separator.size());
  }
  // A failure to compile passes straight to the caller as the result, so there is never a matcher
  // built from only some of the parts.
  return NewGlobAnyMatcher(parts);
}

// The matcher is const and shared by all callers, who must not try to own or delete it.
// NormalizedName calls this while it holds its own mutex, so the first such call also compiles the
// list under that lock.
const Matcher& dbmsMetricsMatchers() {
  // Initialisation of a function-local static runs once even when several threads arrive together;
  // the others wait for it to finish. The static itself is a raw pointer, so no destructor is
  // registered for exit.
  static const std::shared_ptr<const Matcher>* const matcher =
      CompileOrDie(dbmsMetricsMatchersList);
  // The first star reaches the heap-held shared_ptr, the second the matcher it points to.
  return **matcher;
}

// The normaliser asks this matcher only about names that the server list has refused. Code that
// needs the same answer has to keep that order, since some pool names fit both lists.
const Matcher& databaseMetricsMatchers() {
  static const std::shared_ptr<const Matcher>* const matcher =
      CompileOrDie(databaseMetricsMatchersList);
  return **matcher;
}

}  // namespace agent::strings::metrics_name_internal
