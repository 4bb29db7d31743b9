/*
 * Joins and replaces bookmark sets on two levels. The manager keeps one locked set that several
 * sessions can share and joins it on reading with what the supplier returns; a session keeps its
 * own list and joins that with the manager's answer. replaceBookmarks passes a change to the
 * manager first and then narrows the session's list to the new bookmark. Errors from the supplier
 * or the consumer travel up through both levels to the caller.
 */
#include "driver/zarvo/bookmarks.h"

#include <algorithm>

namespace zarvo {

std::shared_ptr<BookmarkManager> NewBookmarkManager(BookmarkManagerConfig config) {
  return std::make_shared<bookmarkManager>(std::move(config));
}

bookmarkManager::bookmarkManager(BookmarkManagerConfig config)
    : bookmarks_(config.InitialBookmarks.begin(), config.InitialBookmarks.end()),
      supplyBookmarks_(std::move(config.BookmarkSupplier)),
      consumeBookmarks_(std::move(config.BookmarkConsumer)) {}

base::Result<std::vector<std::string>> bookmarkManager::GetBookmarks(const base::Context& ctx) {
  std::vector<std::string> supplied;
  if (supplyBookmarks_) {
    base::Result<std::vector<std::string>> extra = supplyBookmarks_(ctx);
    if (!extra) return extra.error();
    supplied = std::move(*extra);
  }
  base::MutexLock lock(&mutex_);
  // With an empty set the supplier's list passes through with its order and repeats. Otherwise the
  // merge sorts and drops repeats: {a, b} with {b, c} gives {a, b, c}.
  if (bookmarks_.empty()) return supplied;
  std::set<std::string> all = bookmarks_;
  all.insert(supplied.begin(), supplied.end());
  return std::vector<std::string>(all.begin(), all.end());
}

base::Error bookmarkManager::UpdateBookmarks(const base::Context& ctx,
                                             const std::vector<std::string>& previousBookmarks,
                                             const std::vector<std::string>& newBookmarks) {
  if (newBookmarks.empty()) return nullptr;
  base::MutexLock lock(&mutex_);
  // Erasing comes before inserting so that a bookmark named in both lists stays: previous {a, b}
  // with new {b} leaves b in the set.
  for (const std::string& bookmark : previousBookmarks) bookmarks_.erase(bookmark);
  bookmarks_.insert(newBookmarks.begin(), newBookmarks.end());
  if (!consumeBookmarks_) return nullptr;
  // The set is already changed at this point, so a consumer's error reaches the caller without
  // undoing the update.
  return consumeBookmarks_(ctx, std::vector<std::string>(bookmarks_.begin(), bookmarks_.end()));
}

sessionBookmarks::sessionBookmarks(std::shared_ptr<BookmarkManager> manager,
                                   std::vector<std::string> bookmarks)
    : bookmarkManager_(std::move(manager)), bookmarks_(std::move(bookmarks)) {
  std::erase(bookmarks_, std::string());
}

base::Result<std::vector<std::string>> sessionBookmarks::getBookmarks(
    const base::Context& ctx) const {
  if (!bookmarkManager_) {
    // The session's own bookmarks already hold at most one copy of each in practice; a set
    // keeps the union rule when a caller passed the same bookmark twice.
    const std::set<std::string> own(bookmarks_.begin(), bookmarks_.end());
    return std::vector<std::string>(own.begin(), own.end());
  }
  base::Result<std::vector<std::string>> managed = bookmarkManager_->GetBookmarks(ctx);
  if (!managed) return managed.error();
  // A bookmark held by both the manager and the session comes out once.
  std::set<std::string> all(managed->begin(), managed->end());
  all.insert(bookmarks_.begin(), bookmarks_.end());
  return std::vector<std::string>(all.begin(), all.end());
}

base::Error sessionBookmarks::replaceBookmarks(const base::Context& ctx,
                                               const std::vector<std::string>& previous,
                                               const std::string& newBookmark) {
  if (newBookmark.empty()) return nullptr;
  if (bookmarkManager_) {
    if (base::Error err = bookmarkManager_->UpdateBookmarks(ctx, previous, {newBookmark})) {
      return err;
    }
  }
  bookmarks_ = {newBookmark};
  return nullptr;
}

void sessionBookmarks::replaceSessionBookmarks(const std::string& bookmark) {
  if (!bookmark.empty()) bookmarks_ = {bookmark};
}

}  // namespace zarvo
