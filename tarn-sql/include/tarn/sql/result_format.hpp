// A query's results written out, one small writer per format over the same
// rows (result.hpp):
//
//   text  an aligned table: a header, a rule, then the rows; numbers to the
//         right, texts to the left with control characters shown as \xNN.
//         Widths come from the first 1000 rows (a wider value later just
//         pushes its row along); results of several statements are apart
//         by a blank line.
//   csv   RFC 4180 with a header line; a field is quoted where it holds a
//         comma, a quote, a line break or a blank at either end.
//   tsv   tab-separated with a header line; tab, line feed, carriage return
//         and backslash in a value are written \t, \n, \r and \\.
//   json  each statement's rows as an array of objects on lines of their
//         own, keys the column names.
//
// Everywhere an empty value (NULL) is empty (null in JSON), an integer is
// its decimal, a real its shortest text that reads back as the same double
// ("Inf" and "-Inf" where infinite; JSON has null), and a blob its bytes in
// hexadecimal.
//
//   auto writer = tarn_sql::result_writer(tarn_sql::ResultFormat::Csv, std::cout);
//   db.execute("SELECT * FROM summary", *writer);
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string_view>

#include "tarn/sql/result.hpp"

namespace tarn_sql {

enum class ResultFormat { Text, Csv, Tsv, Json };

// The format of that name ("text", "csv", "tsv", "json"), or none.
[[nodiscard]] std::optional<ResultFormat> result_format_named(std::string_view name);

// A writer onto `out`, which it must not outlive. It hands `out` its text
// in pieces as it goes; the stream's state tells of a failed write.
[[nodiscard]] std::unique_ptr<ResultSink> result_writer(ResultFormat format, std::ostream& out);

}  // namespace tarn_sql
