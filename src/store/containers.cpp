/*
 * Stores and reads the containers of the accounts, including their ports, volumes, command,
 * resource limits and sealed environment. Reads share one SELECT and one row scanner. Both ways of
 * creating a container run the package check, the insert and the journal entry in one transaction,
 * so a failure in any of them leaves no row behind. Updates and environment changes are single
 * statements outside such a transaction. Unique violations on insert and update come back as
 * ErrExists, naming what was taken.
 */
#include "store/containers.h"

#include <nlohmann/json.hpp>

#include "store/journal.h"
#include "store/sql.h"
#include "store/values.h"

namespace velqor::store {
namespace {

// scanContainer reads these columns by position, so a column added, removed or moved here needs
// the same change there. The second join is a LEFT JOIN because an owner without a parent must
// still be listed; his parent name then reads as an empty text.
constexpr const char* kContainerSelect =
    "SELECT c.id::text, c.user_id::text, u.username::text, COALESCE(pu.username::text, ''), c.name, c.image, "
    "COALESCE(c.host_port, 0), COALESCE(c.container_port, 0), c.volumes::text, c.command::text, c.restart, c.cpu_pct, "
    "c.memory_mb, c.created_at "
    "FROM containers c JOIN users u ON u.id = c.user_id LEFT JOIN users pu ON pu.id = u.parent_id";

Container scanContainer(const pqxx::row& r) {
  Container c;
  int i = 0;
  c.ID = sql::text(r[i++]);
  c.UserID = sql::text(r[i++]);
  c.Owner = sql::text(r[i++]);
  c.OwnerParent = sql::text(r[i++]);
  c.Name = sql::text(r[i++]);
  c.Image = sql::text(r[i++]);
  c.HostPort = sql::int64(r[i++]);
  c.ContainerPort = sql::int64(r[i++]);
  // With exceptions switched off, malformed JSON parses to a discarded value, which is not an
  // array, so the container is still returned, with no volumes. The command below is read the same
  // way.
  auto vols = nlohmann::json::parse(sql::text(r[i++]), nullptr, false);
  if (vols.is_array())
    for (const auto& v : vols)
      if (v.is_object())
        c.Volumes.push_back({v.value("source", std::string()), v.value("target", std::string())});
  auto cmd = nlohmann::json::parse(sql::text(r[i++]), nullptr, false);
  if (cmd.is_array())
    for (const auto& v : cmd)
      if (v.is_string()) c.Command.push_back(v.get<std::string>());
  c.Restart = sql::text(r[i++]);
  c.CPUPct = sql::int64(r[i++]);
  c.MemoryMB = sql::int64(r[i++]);
  c.CreatedAt = sql::timeOf(r[i++]);
  return c;
}

// Starting from an explicit array makes an empty list come out as [] and not null. The keys must
// match those scanContainer looks up.
std::string volumesJSON(const std::vector<ContainerVolume>& vs) {
  auto j = nlohmann::json::array();
  for (const auto& v : vs) j.push_back({{"source", v.Source}, {"target", v.Target}});
  return j.dump();
}

std::string commandJSON(const std::vector<std::string>& cmd) { return nlohmann::json(cmd).dump(); }

std::optional<int64_t> hostPort(const Container& c) {
  if (!c.HostPort) return std::nullopt;
  return c.HostPort;
}
std::optional<int64_t> containerPort(const Container& c) {
  // The test is on the host port, not the container port: with HostPort 0 and ContainerPort 80
  // both columns become NULL, and the container reads back with 0 for both.
  if (!c.HostPort) return std::nullopt;
  return c.ContainerPort;
}

// Which unique index a violation hit: the host port's or the owner's name.
bool hostPortTaken(const pqxx::sql_error& e) {
  // PostgreSQL puts the name of the violated index into the error message. If a migration renamed
  // this index, a taken port would be reported as a taken container name.
  return std::string_view(e.what()).find("containers_host_port_uq") != std::string_view::npos;
}

}  // namespace

std::vector<Container> ContainersStore::ListContainers(const Context& ctx, const User& viewer) {
  return sql::scopedList(pool(), ctx, viewer, kContainerSelect, "c.user_id", " ORDER BY u.username, c.name",
                         scanContainer);
}

Container ContainersStore::ContainerByID(const Context& ctx, const std::string& id) {
  return sql::byID(pool(), ctx, id, kContainerSelect, "c.id", scanContainer);
}

Container ContainersStore::ContainerByName(const Context& ctx, const std::string& ownerID,
                                           const std::string& name) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The owner is part of the condition because a name is unique only within one account.
    return scanContainer(sql::one(sql::run(tx, 
        std::string(kContainerSelect) + " WHERE c.user_id = $1::uuid AND c.name = $2", ownerID, name)));
  });
}

namespace {

// Runs in the caller's transaction and returns the id the database generated. After a unique
// violation PostgreSQL refuses further statements in that transaction, so the error has to leave
// the caller's block; trying another port takes a new transaction.
std::string insertContainer(pqxx::transaction_base& tx, const Container& c) {
  try {
    return sql::text(sql::run1(tx,
        "INSERT INTO containers (user_id, name, image, host_port, container_port, volumes, command, restart, "
        "cpu_pct, memory_mb) VALUES ($1::uuid, $2, $3, $4, $5, $6::jsonb, $7::jsonb, $8, $9, $10) RETURNING id::text",
        c.UserID, c.Name, c.Image, hostPort(c), containerPort(c), volumesJSON(c.Volumes), commandJSON(c.Command),
        c.Restart, c.CPUPct, c.MemoryMB)[0]);
  } catch (const pqxx::sql_error& e) {
    // A taken host port is named as such, not as a name conflict.
    if (isUnique(e)) throw Error(ErrExists, hostPortTaken(e) ? "host port" : "container name");
    throw;
  }
}

}  // namespace

std::string ContainersStore::AddContainer(const Context& ctx, const Container& c, JournalStart* journal) {
  return pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // The limit is checked before the insert, so the new container is not yet among the rows of
    // its owner.
    LimitsStore::checkLimit(tx, c.UserID, "containers");
    auto id = insertContainer(tx, c);
    JournalStore::journalCreation(tx, journal, id);
    return id;
  });
}

// c is filled in while the transaction is still open. When the limit check or the insert throws,
// c.HostPort already holds a port although no row exists, so use the fields only after a normal
// return.
void ContainersStore::AddContainerOnFreePort(const Context& ctx, Container& c, int64_t from, int64_t to,
                                             JournalStart* journal) {
  pg::withTx(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // Keep this order: if one creation took the owner's row first and another the allocation lock
    // first, each could wait for the other.
    c.HostPort = allocateLocalPort(tx, c.UserID, from, to);  // the allocation lock before the owner's row
    LimitsStore::checkLimit(tx, c.UserID, "containers");
    c.ID = insertContainer(tx, c);
    JournalStore::journalCreation(tx, journal, c.ID);
  });
}

void ContainersStore::UpdateContainer(const Context& ctx, const Container& c) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    pqxx::result r;
    try {
      r = sql::run(tx, "UPDATE containers SET image = $2, host_port = $3, container_port = $4, volumes = $5::jsonb, "
                         "command = $6::jsonb, restart = $7, cpu_pct = $8, memory_mb = $9, updated_at = now() "
                         "WHERE id = $1::uuid",
                         c.ID, c.Image, hostPort(c), containerPort(c), volumesJSON(c.Volumes), commandJSON(c.Command),
                         c.Restart, c.CPUPct, c.MemoryMB);
    } catch (const pqxx::sql_error& e) {
      // The statement changes neither name nor owner, so the host port is the only unique value
      // that can clash here.
      if (isUnique(e)) throw Error(ErrExists, "host port");
      throw;
    }
    // An UPDATE that matches no row is not an error in SQL, so an unknown id shows only in the row
    // count.
    if (r.affected_rows() == 0) throw Error(ErrNotFound);
  });
}

// Deleting an id that has no row succeeds silently, unlike UpdateContainer, so the call can be
// repeated.
void ContainersStore::DeleteContainer(const Context& ctx, const std::string& id) {
  pg::autocommit(pool(), ctx,
               [&](pqxx::transaction_base& tx) { sql::run(tx, "DELETE FROM containers WHERE id = $1::uuid", id); });
}

// The sealed value is sent as binary because it may hold any byte, including NUL, which a text
// parameter cannot carry. An unknown id changes nothing and raises no error.
void ContainersStore::SetContainerEnv(const Context& ctx, const std::string& id, const std::string& sealed) {
  pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    // No variables: no value at all.
    if (sealed.empty())
      sql::run(tx, "UPDATE containers SET env_encrypted = NULL, updated_at = now() WHERE id = $1::uuid", id);
    else
      sql::run(tx, "UPDATE containers SET env_encrypted = $2, updated_at = now() WHERE id = $1::uuid", id,
               pqxx::binarystring(sealed));
  });
}

// Reads the column as raw bytes and hands them back still sealed; opening them is left to the
// caller.
std::string ContainersStore::ContainerEnv(const Context& ctx, const std::string& id) {
  return pg::autocommit(pool(), ctx, [&](pqxx::transaction_base& tx) {
    return sql::bytes(sql::one(sql::run(tx, "SELECT env_encrypted FROM containers WHERE id = $1::uuid", id))[0]);
  });
}

}  // namespace velqor::store
