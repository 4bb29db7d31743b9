#pragma once

// Remote query execution: runs a query that the management server sent on one instance and
// streams the result back on the link's outgoing queue.
//
// One Service per instance, over that instance's database access service. Execute converts
// the request's parameters (convert.h), runs the statement in a read or a write transaction
// and replies, each reply carrying reply_for = the request's id:
//   quorel_fields   the result's keys
//   quorel_record   one per record, converted and queued as it arrives
//   quorel_summary  or quorel_error, exactly one, last
// A full queue holds the record callback, and with it the open transaction: a large result
// never sits whole in the agent. When the driver retries the transaction, the fields and the
// records of the new attempt follow those already sent.
//
//   auto svc = services::exec::New(dbService);
//   svc->Execute(appCtx, serverMessage.id(), serverMessage.quorel_execution(), outgoing);
//
// Every send waits for room only while the call's context lives. A request whose context ended
// before the query ran gets no reply; one ended while the query ran gets a summary (empty when
// the query did not finish). Counters above the 32-bit range saturate at 2,147,483,647.
//
// A Service never changes after New; Execute may run on many tasks at once.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/proto/agent.pb.h"
#include "pkg/services/exec/db_service.h"

namespace agent::services::exec {

// The sending side of the link's outgoing queue (the same type as the application's).
using OutgoingQueue = base::Chan<std::shared_ptr<const AgentMessage>>;
// Gives the id of each reply.
using IDGenerator = std::function<std::string()>;

class Service;
using ServiceOption = std::function<void(Service&)>;

// Replaces the generator of the replies' ids (tests make them predictable).
ServiceOption WithIDGenerator(IDGenerator generator);

class Service {
 public:
  // Use New.
  explicit Service(std::shared_ptr<DBService> dbSvc);

  // Nothing to start or stop; no error.
  base::Error Start(const base::Context& ctx);
  base::Error Stop(const base::Context& ctx);

  // Runs one request and puts its replies on `out` (see the header comment). Returns when the
  // last reply is queued or dropped.
  void Execute(const base::Context& ctx, const std::string& id,
               const QuorelExecutionMessage& message, const OutgoingQueue& out) const;

 private:
  friend ServiceOption WithIDGenerator(IDGenerator generator);
  friend base::Result<std::shared_ptr<Service>> New(std::shared_ptr<DBService> dbSvc,
                                                    const std::vector<ServiceOption>& options);

  const std::shared_ptr<DBService> dbSvc;
  IDGenerator idGenerator;  // set by New, then never changed
};

// A Service over `dbSvc`, with the options applied in order; the replies' ids are random UUID
// texts unless an option sets a generator. Fails with "database service is required" when
// dbSvc is null.
base::Result<std::shared_ptr<Service>> New(std::shared_ptr<DBService> dbSvc,
                                           const std::vector<ServiceOption>& options = {});

}  // namespace agent::services::exec
