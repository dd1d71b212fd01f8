// The result writers: each format writes a value as result_format.hpp says.
#include "tarn/sql/result_format.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "sql_fixture.hpp"

namespace tarn_sql::testing {
namespace {

// Runs the statement on a fresh database over the shared demo and returns all the writer put out.
// The stream is declared before the writer so that it outlives it.
std::string written(ResultFormat format, const std::string& sql) {
  auto db = database_of(*small_demo().run);
  std::ostringstream out;
  const auto writer = result_writer(format, out);
  EXPECT_TRUE(db.execute(sql, *writer));
  return out.str();
}

// One value of each kind plus the awkward ones: 1e999 is beyond the range of a double and becomes
// infinity, and char(9) and char(7) are control characters.
constexpr const char* kValues =
    "SELECT 7 AS n, -2.5 AS x, 'a, \"b\"' AS t, NULL AS empty, x'00ff' AS b, 1e999 AS inf, "
    "'tab' || char(9) || 'bell' || char(7) AS raw";

TEST(ResultFormat, EachFormatWritesEveryKindOfValue) {
  EXPECT_EQ(written(ResultFormat::Csv, kValues),
            "n,x,t,empty,b,inf,raw\n7,-2.5,\"a, \"\"b\"\"\",,00ff,Inf,tab\tbell\a\n");
  EXPECT_EQ(written(ResultFormat::Tsv, kValues),
            "n\tx\tt\tempty\tb\tinf\traw\n7\t-2.5\ta, \"b\"\t\t00ff\tInf\ttab\\tbell\a\n");
  // JSON has no infinity, so it is written as null, like a real NULL.
  EXPECT_EQ(written(ResultFormat::Json, kValues),
            "[\n{\"n\":7,\"x\":-2.5,\"t\":\"a, \\\"b\\\"\",\"empty\":null,\"b\":\"00ff\",\"inf\":null,"
            "\"raw\":\"tab\\tbell\\u0007\"}\n]\n");
  EXPECT_EQ(written(ResultFormat::Text, kValues),
            "n  x     t       empty  b     inf  raw\n"
            "-  ----  ------  -----  ----  ---  ---------------\n"
            "7  -2.5  a, \"b\"         00ff  Inf  tab\\x09bell\\x07\n");
  // With no rows the brackets close on one line.
  EXPECT_EQ(written(ResultFormat::Json, "SELECT 1 AS a WHERE 0"), "[]\n");
}

TEST(ResultFormat, TextTablesOfSeveralStatementsStandApart) {
  // The number is right-aligned under its three-letter heading, texts are left-aligned.
  EXPECT_EQ(written(ResultFormat::Text, "SELECT 1 AS one; SELECT 'left' AS name UNION ALL SELECT 'x'"),
            "one\n---\n  1\n\nname\n----\nleft\nx\n");
}

}  // namespace
}  // namespace tarn_sql::testing
