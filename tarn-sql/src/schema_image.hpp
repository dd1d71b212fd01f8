// A capture's schema as a database image: an SQLite database whose schema
// lists the capture's tables as virtual tables of tarn's modules ("CREATE
// VIRTUAL TABLE steps USING tarn_steps", ...) and holds nothing else. The
// image is made once, in a scratch connection whose stand-in modules
// declare nothing; a connection then attaches one copy per capture
// (sqlite3_deserialize, read-only). Loaded from an image, a virtual table
// is connected only when a statement first names it, so a query of the
// steps never makes the memory profile behind card_tiles.
#pragma once

#include <sqlite3.h>

#include <string_view>
#include <vector>

#include "tarn/base/error.hpp"

namespace tarn_sql::detail {

using SchemaImage = std::vector<unsigned char>;

// The image of a capture's schema: steps, metadata and every report table
// (report_table_names()).
[[nodiscard]] tarn::Result<SchemaImage> capture_schema_image();

// Attaches an in-memory database named `schema` to `db` holding the image,
// read-only. The caller's authorizer must let this attach through.
[[nodiscard]] tarn::Result<void> attach_image(sqlite3* db, std::string_view schema, const SchemaImage& image);

}  // namespace tarn_sql::detail
