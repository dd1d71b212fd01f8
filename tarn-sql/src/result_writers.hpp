// The result writers behind result_writer(), one file each.
#pragma once

#include <memory>
#include <ostream>

#include "tarn/sql/result.hpp"

namespace tarn_sql::detail {

enum class Delimited { Csv, Tsv };

[[nodiscard]] std::unique_ptr<ResultSink> text_writer(std::ostream& out);      // result_text.cpp
[[nodiscard]] std::unique_ptr<ResultSink> delimited_writer(std::ostream& out,  // result_delimited.cpp
                                                           Delimited delimited);
[[nodiscard]] std::unique_ptr<ResultSink> json_writer(std::ostream& out);  // result_json.cpp

}  // namespace tarn_sql::detail
