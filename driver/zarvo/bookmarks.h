#pragma once

// Bookmarks chain transactions causally: a transaction begun with the bookmarks of earlier
// ones sees their writes. A session keeps its own; a BookmarkManager lets several sessions
// share them.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"

namespace zarvo {

class BookmarkManager {
 public:
  virtual ~BookmarkManager() = default;
  // Every bookmark the manager knows, with the supplier's; in no fixed order.
  virtual base::Result<std::vector<std::string>> GetBookmarks(const base::Context& ctx) = 0;
  // Replaces `previousBookmarks` by `newBookmarks`; nothing happens when the latter is empty.
  virtual base::Error UpdateBookmarks(const base::Context& ctx,
                                      const std::vector<std::string>& previousBookmarks,
                                      const std::vector<std::string>& newBookmarks) = 0;
};

using BookmarkSupplier =
    std::function<base::Result<std::vector<std::string>>(const base::Context& ctx)>;
using BookmarkConsumer =
    std::function<base::Error(const base::Context& ctx, const std::vector<std::string>& bookmarks)>;

struct BookmarkManagerConfig {
  std::vector<std::string> InitialBookmarks;
  // Asked for extra bookmarks on every GetBookmarks, outside the manager's lock.
  zarvo::BookmarkSupplier BookmarkSupplier;
  // Told the whole set after every update, under the manager's lock: it must not call back into
  // the same manager.
  zarvo::BookmarkConsumer BookmarkConsumer;
};

std::shared_ptr<BookmarkManager> NewBookmarkManager(BookmarkManagerConfig config);

class bookmarkManager final : public BookmarkManager {
 public:
  explicit bookmarkManager(BookmarkManagerConfig config);
  base::Result<std::vector<std::string>> GetBookmarks(const base::Context& ctx) override;
  base::Error UpdateBookmarks(const base::Context& ctx,
                              const std::vector<std::string>& previousBookmarks,
                              const std::vector<std::string>& newBookmarks) override;

 private:
  base::Mutex mutex_;
  std::set<std::string> bookmarks_ ABSL_GUARDED_BY(mutex_);
  const BookmarkSupplier supplyBookmarks_;
  const BookmarkConsumer consumeBookmarks_;
};

// A session's bookmarks: its own (after the first transaction that yields one, exactly that
// one) and the optional shared manager. Used by one task at a time, like its session.
class sessionBookmarks {
 public:
  // Empty texts in `bookmarks` are dropped.
  sessionBookmarks(std::shared_ptr<BookmarkManager> manager, std::vector<std::string> bookmarks);

  // The union of the manager's bookmarks and the session's own; empty when there are none.
  base::Result<std::vector<std::string>> getBookmarks(const base::Context& ctx) const;
  // Makes `newBookmark` the session's only bookmark, telling the manager first (its failure
  // leaves the session's bookmarks as they were). An empty bookmark changes nothing.
  base::Error replaceBookmarks(const base::Context& ctx, const std::vector<std::string>& previous,
                               const std::string& newBookmark);
  // Makes a non-empty `bookmark` the session's only bookmark without telling the manager.
  void replaceSessionBookmarks(const std::string& bookmark);
  const std::vector<std::string>& currentBookmarks() const { return bookmarks_; }

 private:
  std::shared_ptr<BookmarkManager> bookmarkManager_;
  std::vector<std::string> bookmarks_;
};

}  // namespace zarvo
