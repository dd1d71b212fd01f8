#include "schema_image.hpp"

#include <cstring>
#include <string>

#include "sqlite_handles.hpp"
#include "vtables.hpp"

namespace tarn_sql::detail {
namespace {

// The scratch connection's stand-in: every table it is asked to create
// declares one column, which no one reads (the real module declares the
// columns when it connects).
int stand_in_create(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  if (const int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(x)"); rc != SQLITE_OK) return rc;
  *out = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (*out == nullptr) return SQLITE_NOMEM;
  // SQLite fills in the base fields itself, but zErrMsg must start null, since SQLite would free
  // whatever it points to.
  std::memset(*out, 0, sizeof(sqlite3_vtab));
  return SQLITE_OK;
}

int stand_in_disconnect(sqlite3_vtab* vtab) {
  sqlite3_free(vtab);
  return SQLITE_OK;
}

int stand_in_best_index(sqlite3_vtab*, sqlite3_index_info*) { return SQLITE_OK; }

constexpr sqlite3_module kStandIn = {
    .iVersion = 0,
    .xCreate = stand_in_create,
    .xConnect = stand_in_create,
    .xBestIndex = stand_in_best_index,
    .xDisconnect = stand_in_disconnect,
    .xDestroy = stand_in_disconnect,
};

tarn::Result<void> fail(sqlite3* db, std::string_view what) {
  return tarn::fail(tarn::ErrorKind::Io, std::string(what) + ": " + last_error(db));
}

}  // namespace

tarn::Result<SchemaImage> capture_schema_image() {
  sqlite3* opened = nullptr;
  const int rc =
      sqlite3_open_v2(":memory:", &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before rc is checked: a failed open can still leave a handle that has to be closed.
  const Connection db(opened);
  if (rc != SQLITE_OK) return tarn::fail(tarn::ErrorKind::Io, "could not open SQLite's scratch database");
  // The modules must exist before the CREATE statements below, which look them up by name.
  for (const char* module : {kStepsModule, kMetadataModule, kReportModule}) {
    if (sqlite3_create_module_v2(db.get(), module, &kStandIn, nullptr, nullptr) != SQLITE_OK) {
      return std::unexpected(fail(db.get(), "could not make a capture's schema").error());
    }
  }
  std::string sql = std::string("CREATE VIRTUAL TABLE steps USING ") + kStepsModule + ";" +
                    "CREATE VIRTUAL TABLE metadata USING " + kMetadataModule + ";";
  for (const std::string_view name : report_table_names()) {
    // The name appears twice: quoted as the table's identifier, and bare as the module's argument,
    // because SQLite hands arguments over as raw text and would keep the quotes.
    sql += "CREATE VIRTUAL TABLE " + identifier(name) + " USING " + kReportModule + "(" + std::string(name) + ");";
  }
  if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(fail(db.get(), "could not make a capture's schema").error());
  }
  sqlite3_int64 size = 0;
  // With flags 0 the bytes are a fresh allocation that the caller owns, so they are freed once the
  // vector has its copy.
  unsigned char* bytes = sqlite3_serialize(db.get(), "main", &size, 0);
  if (bytes == nullptr) return tarn::fail(tarn::ErrorKind::Io, "could not make a capture's schema: out of memory");
  SchemaImage image(bytes, bytes + size);
  sqlite3_free(bytes);
  return image;
}

tarn::Result<void> attach_image(sqlite3* db, std::string_view schema, const SchemaImage& image) {
  const std::string attach = "ATTACH ':memory:' AS " + identifier(schema);
  if (sqlite3_exec(db, attach.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(db, "could not attach the schema " + std::string(schema));
  }
  // SQLite frees the copy when the schema goes.
  auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
  if (copy == nullptr) return tarn::fail(tarn::ErrorKind::Io, "could not attach a capture's schema: out of memory");
  std::memcpy(copy, image.data(), image.size());
  const std::string name(schema);
  const auto size = static_cast<sqlite3_int64>(image.size());
  // Deserialize takes the plain schema name, not the quoted identifier ATTACH needed. FREEONCLOSE
  // requires memory from SQLite's allocator and hands it over even when the call fails, so the
  // error path must not free the copy.
  if (sqlite3_deserialize(db, name.c_str(), copy, size, size,
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) != SQLITE_OK) {
    return fail(db, "could not attach the schema " + name);
  }
  return {};
}

}  // namespace tarn_sql::detail
