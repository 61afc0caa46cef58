// The prepared statements one pooled connection keeps for reuse, by SQL text, so that a repeated statement
// is only executed (no new parse). Bounded: the least recently used statement is closed when a new one does
// not fit. Only the platform layer includes this header.
#pragma once

#include <mysql.h>

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace plataforma {

// The server holds every kept statement until it is closed, and its max_prepared_stmt_count (16382 by
// default) bounds them over all connections: with 3 pools of at most 50 connections and
// kSharedStatements + kDeviceStatements per connection the service holds at most 150 * 56 = 8400.
// Statements shared by every device (lookups, last position, reports, alerts, queue statements), and
// statements on one device's own history table, are kept apart so that a batch of many devices cannot push
// the shared ones out.
inline constexpr size_t kSharedStatements = 48;
inline constexpr size_t kDeviceStatements = 8;
// A statement with more parameters than this is one batch's (many rows, or many lookups at once): its
// text seldom comes again, and a kept one would hold its buffers for every parameter. It is closed
// after its execute.
inline constexpr size_t kMaxParametrosGuardados = 128;

class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // Whether a statement with this many parameters is kept after its execute.
  static bool Keeps(size_t params) { return params <= kMaxParametrosGuardados; }

  // The statement prepared for `sql`, now the most recently used; nullptr when there is none.
  MYSQL_STMT* Find(std::string_view sql) { return listFor(sql).find(sql); }
  // Keeps `st` for `sql`, closing the least recently used statement of its kind when there is no room.
  void Add(std::string_view sql, MYSQL_STMT* st) { listFor(sql).add(sql, st); }
  // Closes the statement kept for `sql`, if any.
  void Remove(std::string_view sql) { listFor(sql).remove(sql); }
  // Closes every kept statement. After the connection's own close this sends nothing: the client has
  // already detached them.
  void Clear() {
    shared_.clear();
    device_.clear();
  }

 private:
  // Statements by SQL text, the most recently used first.
  class Lru {
   public:
    explicit Lru(size_t capacity) : capacity_(capacity) {}
    Lru(const Lru&) = delete;
    Lru& operator=(const Lru&) = delete;
    ~Lru() { clear(); }

    MYSQL_STMT* find(std::string_view sql);
    void add(std::string_view sql, MYSQL_STMT* st);
    void remove(std::string_view sql);
    void clear();

   private:
    struct Entry {
      std::string sql;
      MYSQL_STMT* st;
    };
    const size_t capacity_;
    std::list<Entry> lru_;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys view into lru_
  };

  Lru& listFor(std::string_view sql);

  Lru shared_{kSharedStatements};
  Lru device_{kDeviceStatements};
};

}  // namespace plataforma
