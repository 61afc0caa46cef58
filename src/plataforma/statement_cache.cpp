// Owns the prepared statements kept on one connection and the bounds on how many. Must never keep a
// statement beyond its bound (the server counts every one), nor hand out a statement kept for another text.
#include "plataforma/statement_cache.hpp"

namespace plataforma {

namespace {
// A statement that names a device's own history table ("LOG_" and the device's ident, always quoted).
constexpr std::string_view kDeviceTableMark = "`LOG_";
}  // namespace

StatementCache::Lru& StatementCache::listFor(std::string_view sql) {
  return sql.find(kDeviceTableMark) == std::string_view::npos ? shared_ : device_;
}

MYSQL_STMT* StatementCache::Lru::find(std::string_view sql) {
  auto it = index_.find(sql);
  if (it == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->st;
}

void StatementCache::Lru::add(std::string_view sql, MYSQL_STMT* st) {
  lru_.push_front(Entry{std::string(sql), st});
  index_.emplace(lru_.front().sql, lru_.begin());
  if (lru_.size() > capacity_) {
    index_.erase(lru_.back().sql);
    mysql_stmt_close(lru_.back().st);
    lru_.pop_back();
  }
}

void StatementCache::Lru::remove(std::string_view sql) {
  auto it = index_.find(sql);
  if (it == index_.end()) return;
  mysql_stmt_close(it->second->st);
  lru_.erase(it->second);
  index_.erase(it);
}

void StatementCache::Lru::clear() {
  index_.clear();
  for (Entry& e : lru_) mysql_stmt_close(e.st);
  lru_.clear();
}

}  // namespace plataforma
