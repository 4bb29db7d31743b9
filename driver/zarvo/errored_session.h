/*
 * Stands in for a working session by answering calls from one stored error, without using a
 * connection, the context or any other argument.
 */
#pragma once

// The session a closed driver hands out: every operation gives its error.

#include "driver/zarvo/session.h"

namespace zarvo {

class erroredSessionWithContext final : public SessionWithContext {
 public:
  // The error should be non-null: a null base::Error means success, so Close and
  // verifyAuthentication would then report that all went well.
  explicit erroredSessionWithContext(base::Error err) : err_(std::move(err)) {}

  base::Result<std::shared_ptr<ExplicitTransaction>> BeginTransaction(
      const base::Context&, const std::vector<TransactionConfigurer>&) override {
    return err_;
  }
  base::Error Close(const base::Context&) override { return err_; }
  // The work is never invoked, so a caller cannot rely on its side effects; the same holds for
  // ExecuteWrite.
  base::Result<std::any> ExecuteRead(const base::Context&, const ManagedTransactionWork&,
                                     const std::vector<TransactionConfigurer>&) override {
    return err_;
  }
  base::Result<std::any> ExecuteWrite(const base::Context&, const ManagedTransactionWork&,
                                      const std::vector<TransactionConfigurer>&) override {
    return err_;
  }
  // The return type has no room for an error, so the list is simply empty.
  std::vector<std::string> LastBookmarks() override { return {}; }
  base::Result<std::shared_ptr<ResultWithContext>> Run(
      const base::Context&, const std::string&, const dbtype::Map&,
      const std::vector<TransactionConfigurer>&) override {
    return err_;
  }
  base::Result<std::shared_ptr<ServerInfo>> getServerInfo(const base::Context&) override {
    return err_;
  }
  base::Error verifyAuthentication(const base::Context&) override { return err_; }

 private:
  const base::Error err_;
};

}  // namespace zarvo
